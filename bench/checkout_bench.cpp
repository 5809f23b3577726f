// Checkout speed: sales per second and latency of `pos_checkout` through the
// dispatcher at 1, 4, 8 and 16 clients, beside two floors writing the same
// rows through libpq by as many connections, as the application login under
// the policies, measured in the same run on the same cluster: the program's
// own design in six round trips (prepared statements, the reads in one, the
// sale with its lines and payment in one, the number, stock, movements and
// audit in one), and the whole sale in one prepared statement, which shows
// what that design costs. Each checkout carries an attempt key as the till
// sends it, and both floors write the key's row with the sale; one more
// pass of the dispatcher without the key tells what the key costs.
//
// Build:  cmake --build build -j4 --target checkout_bench
// Run:    build/bench/checkout_bench [checkouts=2000] [clients, default 1 4 8 16]
//
// It boots a throw-away PostgreSQL cluster of its own in a temporary folder
// (as the integration tests do), builds a small shop, runs both passes and
// prints one line per pass and the ratio. Nothing is asserted.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;
using kv::bench::Clock;
using kv::bench::ms_since;

namespace {

struct Shop {
  std::int64_t org = 0, store = 0, user = 0, rice = 0, soda = 0, cash = 0;
};

Shop build_shop() {
  return test::AdminDb().write([](pqxx::work& tx) {
    Shop s;
    s.org = test::insert_business(tx, {.name = "Banco de prueba", .slug = "banco"});
    s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.user = test::insert_user(tx, {.email = "banco@prueba.do", .name = "Cajero"});
    test::insert_membership(tx, {.org = s.org, .user = s.user, .default_store = s.store, .role = "cashier"});
    auto product = [&](const char* name, const char* price, bool included) {
      auto id = test::insert_product(
          tx, {.org = s.org, .name = name, .price = price, .cost = "50", .tax_included = included});
      test::insert_stock(tx, s.org, s.store, id, "1000000");
      return id;
    };
    s.rice = product("Arroz", "100.00", false);
    s.soda = product("Refresco", "118.00", true);
    s.cash = test::insert_payment_method(tx, {.org = s.org, .key = "efectivo", .name = "Efectivo", .kind = "CASH"});
    tx.exec_params("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3)", s.org,
                   s.store, s.user);
    return s;
  });
}

struct Pass {
  const char* name;
  double seconds = 0;
  std::vector<double> latencies_ms = {};
  int failures = 0;

  double per_second() const { return static_cast<double>(latencies_ms.size()) / seconds; }
  double percentile(double p) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1));
    return latencies_ms[index];
  }
};

// A new attempt key for each checkout of the run, as the till makes one per sale.
std::string next_attempt_key() {
  static std::atomic<long long> made{0};
  char text[40];
  std::snprintf(text, sizeof text, "6c1e7a52-3b9d-4f08-a5e4-%012lld", ++made);
  return text;
}

// What the sale's key stands for in the floors: a digest is 32 bytes.
constexpr const char* kFloorDigest = "ab8c8e1f27c6c4b5dd0a9f3e6b1d7a2c4e5f60718293a4b5c6d7e8f90a1b2c3d";

// ---- through the dispatcher ---------------------------------------------------

enum class Keyed { Yes, No };

Pass run_dispatcher(const Shop& shop, int checkouts, int concurrency, Keyed keyed = Keyed::Yes) {
  // As a login leaves it: every checkout checks that the cashier still stands.
  test::sign_in({.user = shop.user,
                 .org = shop.org,
                 .store = shop.store,
                 .permissions = {"org.sales.create"},
                 .name = "Cajero",
                 .member_roles = test::member_roles_of(shop.user, shop.org)});
  Dispatcher dispatcher(TestCluster::shared().state(), TestCluster::shared().runtime());

  json args = {{"input",
                {{"lines", json::array({json{{"product_id", shop.rice}}, json{{"product_id", shop.soda}}})},
                 {"payments", json::array({json{{"kind", "CASH"}, {"amount", 23600}, {"tendered", 30000},
                                                {"payment_method_id", shop.cash}}})}}}};
  Pass pass{keyed == Keyed::Yes ? "dispatcher" : "dispatcher without keys"};
  std::vector<double> latencies(static_cast<std::size_t>(checkouts));
  std::atomic<int> failures{0};
  std::counting_semaphore<1024> slots(concurrency);
  std::latch done(checkouts);
  auto start = Clock::now();
  for (int i = 0; i < checkouts; ++i) {
    slots.acquire();
    auto began = Clock::now();
    auto finish = [&, i, began](bool ok) {
      latencies[static_cast<std::size_t>(i)] = ms_since(began);
      if (!ok) ++failures;
      slots.release();
      done.count_down();
    };
    json sent = args;
    if (keyed == Keyed::Yes) sent["input"]["attempt_key"] = next_attempt_key();
    dispatcher.dispatch("pos_checkout", sent,
                        Reply{[finish](json) { finish(true); },
                              [finish](std::string error) {
                                std::fprintf(stderr, "checkout failed: %s\n", error.c_str());
                                finish(false);
                              }});
  }
  done.wait();
  pass.seconds = ms_since(start) / 1000.0;
  pass.latencies_ms = std::move(latencies);
  pass.failures = failures;
  test::sign_out();
  return pass;
}

// ---- the floor: the same writes, designed as well as we can, bare -----------

// One libpq connection with its statements prepared once.
class Bare {
 public:
  explicit Bare(const DbConfig& db) {
    std::string port = std::to_string(db.port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {db.host.c_str(), port.c_str(), db.database.c_str(), db.user.c_str(),
                            db.password.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Bare() { PQfinish(conn_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void prepare(const char* name, const char* sql) {
    check(PQprepare(conn_, name, sql, 0, nullptr));
  }
  // Runs a prepared statement; answers the first column of the first row ("" without rows).
  std::string run(const char* name, const std::vector<std::string>& params = {}) {
    std::vector<const char*> raw;
    for (const auto& p : params) raw.push_back(p == "\\N" ? nullptr : p.c_str());
    return check(PQexecPrepared(conn_, name, static_cast<int>(raw.size()), raw.data(), nullptr, nullptr, 0));
  }
  std::string exec(const char* sql) { return check(PQexec(conn_, sql)); }

 private:
  std::string check(PGresult* r) {
    auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(message);
    }
    std::string first = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return first;
  }
  PGconn* conn_ = nullptr;
};

// The answer a key keeps, about the size of the program's: the sale as the
// till reads it.
#define FLOOR_ANSWER(sale)                                                                                   \
  "json_build_object('id', " sale ".id, 'uuid', gen_random_uuid(), 'number', " sale ".number, 'ncf', NULL, " \
  "'ncf_type', NULL, 'status', 'COMPLETED', 'customer_id', NULL, 'customer_name', NULL, 'cashier_name', "     \
  "'Cajero', 'subtotal', 20000, 'discount_total', 0, 'tax_total', 3600, 'total', 23600, 'paid_total', 23600, " \
  "'change_due', 6400, 'due_total', 0, 'sold_at', to_char(now(), 'DD/MM/YYYY HH24:MI'), 'note', NULL)"

// The same rows as a checkout of the dispatcher pass, in six round trips:
// BEGIN; the drawer's shared lock; one read of the cart with the business's
// settings, the methods named and the drawer still open; one statement writing
// the sale, its lines and payment; one drawing the store's number, moving the
// stock with its movements (after the number: the counter is the first lock
// every checkout of the store meets) and writing the audit row; COMMIT. The
// attempt key is claimed with the drawer's lock and answered with the number.
void prepare_floor(Bare& db) {
  db.prepare("context",
             "SELECT set_config('TimeZone', $1, false), set_config('app.current_org_id', $2, false), "
             "set_config('app.current_user_id', $3, false), set_config('app.is_platform', $4, false)");
  db.prepare("drawer",
             "WITH claim AS (\n"
             "  INSERT INTO pos.write_attempts (organization_id, user_id, attempt_key, command, request_digest)\n"
             "  VALUES ($1, $3, $4::uuid, 'pos_checkout', decode($5, 'hex')) ON CONFLICT DO NOTHING RETURNING true\n"
             ")\n"
             "SELECT id, pg_advisory_xact_lock_shared(727043, (id % 2147483647)::int), (SELECT count(*) FROM claim)\n"
             "  FROM pos.cash_sessions\n"
             " WHERE organization_id = $1 AND store_id = $2 AND user_id = $3 AND status = 'OPEN'");
  db.prepare("cart",
             "SELECT p.id, p.name, p.sku, p.price, p.cost, p.tax_rate, p.tax_included, p.track_stock, p.unit,\n"
             "       p.sells_loose, COALESCE(st.quantity, 0) AS on_hand,\n"
             "       (SELECT settings FROM core.organizations WHERE id = $2) AS settings,\n"
             "       (SELECT count(*) FROM pos.payment_methods WHERE organization_id = $2 AND id = ANY($4::bigint[]))\n"
             "         AS methods,\n"
             "       EXISTS (SELECT 1 FROM pos.cash_sessions WHERE id = $5 AND status = 'OPEN') AS drawer_open\n"
             "  FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $1\n"
             " WHERE p.organization_id = $2 AND p.id = ANY($3::bigint[])");
  db.prepare("writes",
             "WITH sale AS (\n"
             "  INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, user_id, status, subtotal,\n"
             "                         discount_total, tax_total, total, paid_total, change_due, due_total, cost_total)\n"
             "  VALUES ($1, $2, $7, -pg_backend_pid(), $3, 'COMPLETED', 200.00, 0, 36.00, 236.00, 236.00, 64.00, 0,\n"
             "          100.00) RETURNING id\n"
             "), items AS (\n"
             "  INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price,\n"
             "                              list_price, is_loose, unit_cost, discount, tax_rate, tax_amount,\n"
             "                              line_subtotal, line_total, sort)\n"
             "  SELECT $1, sale.id, l.product_id, l.name, NULL, 1.000, 100.00, 100.00, false, 50.00, 0, 18.00,\n"
             "         18.00, 100.00, 118.00, l.sort\n"
             "    FROM sale, (VALUES ($4::bigint, 'Arroz', 0), ($5::bigint, 'Refresco', 1)) l(product_id, name, sort)\n"
             "), pay AS (\n"
             "  INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, kind, label, amount, tendered,\n"
             "                            user_id)\n"
             "  SELECT $1, sale.id, $6, 'CASH', 'Efectivo', 236.00, 300.00, $3 FROM sale\n"
             ")\n"
             "SELECT id FROM sale");
  db.prepare("number",
             "WITH n AS (UPDATE pos.sales SET number = pos.next_sale_number($2) WHERE id = $1 RETURNING id, number),\n"
             "level AS (\n"
             "  INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)\n"
             "  SELECT $3, $2, p, -1.000, now() FROM n, unnest(ARRAY[$5::bigint, $6::bigint]) p ORDER BY p\n"
             "  ON CONFLICT (store_id, product_id) DO UPDATE\n"
             "     SET quantity = inv.stock.quantity + EXCLUDED.quantity, updated_at = now()\n"
             "  RETURNING product_id, quantity\n"
             "), moves AS (\n"
             "  INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
             "                             unit_cost, reference_type, reference_id, user_id)\n"
             "  SELECT $3, $2, level.product_id, 'SALE', -1.000, level.quantity, 50.00, 'sale', $1, $4\n"
             "    FROM level ORDER BY level.product_id\n"
             "), a AS (\n"
             "  INSERT INTO audit.events (organization_id, actor_type, actor_id, verb, entity_type, entity_id, after)\n"
             "  SELECT $3, 'user', $4, 'sale.completed', 'sale', n.id::text,\n"
             "         jsonb_build_object('ncf', NULL, 'number', n.number, 'total', '236.00') FROM n\n"
             "), answered AS (\n"
             "  UPDATE pos.write_attempts SET answer = " FLOOR_ANSWER("n") " FROM n WHERE attempt_key = $7::uuid\n"
             ")\n"
             "SELECT n.number, level.quantity FROM n, level");
}

// The same sale in one statement and one round trip, its own transaction:
// the drawer's shared lock, the lines priced from the products' rows, the
// store's number and (when a receipt type is given) the NCF after the lock,
// the sale, its lines and payment, the stock levels in product order with
// their movements, and the audit row. $1 business, $2 store, $3 user, $4 the
// products (one unit each), $5 payment method, $6 amount, $7 tendered, $8
// receipt type or NULL, $9 attempt key, $10 request digest (hex).
constexpr const char* kOneStatementSale =
    "WITH drawer AS (\n"
    "  SELECT id, pg_advisory_xact_lock_shared(727043, (id % 2147483647)::int) FROM pos.cash_sessions\n"
    "   WHERE organization_id = $1 AND store_id = $2 AND user_id = $3 AND status = 'OPEN'\n"
    "), priced AS (\n"
    "  SELECT p.id, p.name, p.sku, p.cost, p.tax_rate, l.sort - 1 AS sort, u.net,\n"
    "         round(u.net * p.tax_rate / 100, 2) AS tax\n"
    "    FROM unnest($4::bigint[]) WITH ORDINALITY l(product_id, sort)\n"
    "    JOIN pos.products p ON p.id = l.product_id AND p.organization_id = $1\n"
    "    CROSS JOIN LATERAL (SELECT CASE WHEN p.tax_included THEN round(p.price * 100 / (100 + p.tax_rate), 2)\n"
    "                                    ELSE p.price END AS net) u\n"
    "), totals AS (\n"
    "  SELECT sum(net) AS subtotal, sum(tax) AS tax, sum(net + tax) AS total, sum(cost) AS cost FROM priced\n"
    "), numbered AS (\n"
    "  SELECT d.id AS drawer_id, pos.next_sale_number($2) AS number FROM drawer d\n"
    "), fiscal AS (\n"
    "  SELECT f.ncf, f.expires_at FROM numbered, pos.next_ncf($1, $2, $8) f WHERE $8::text IS NOT NULL\n"
    "), sale AS (\n"
    "  INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, ncf, ncf_type, ncf_expires_at,\n"
    "                         user_id, status, subtotal, discount_total, tax_total, total, paid_total, change_due,\n"
    "                         due_total, cost_total)\n"
    "  SELECT $1, $2, n.drawer_id, n.number, f.ncf, CASE WHEN f.ncf IS NOT NULL THEN $8 END, f.expires_at, $3,\n"
    "         'COMPLETED', t.subtotal, 0, t.tax, t.total, $6, $7::numeric - t.total, 0, t.cost\n"
    "    FROM numbered n CROSS JOIN totals t LEFT JOIN fiscal f ON true\n"
    "  RETURNING id, number, ncf, total\n"
    "), items AS (\n"
    "  INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price,\n"
    "                              list_price, is_loose, unit_cost, discount, tax_rate, tax_amount,\n"
    "                              line_subtotal, line_total, sort)\n"
    "  SELECT $1, sale.id, p.id, p.name, p.sku, 1.000, p.net, p.net, false, p.cost, 0, p.tax_rate, p.tax,\n"
    "         p.net, p.net + p.tax, p.sort FROM sale, priced p\n"
    "), paid AS (\n"
    "  INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, kind, label, amount, tendered,\n"
    "                            user_id)\n"
    "  SELECT $1, sale.id, m.id, m.kind, m.name, $6, $7, $3 FROM sale, pos.payment_methods m WHERE m.id = $5\n"
    "), level AS (\n"
    "  INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)\n"
    "  SELECT $1, $2, p.id, -1.000, now() FROM sale, priced p ORDER BY p.id\n"
    "  ON CONFLICT (store_id, product_id) DO UPDATE\n"
    "     SET quantity = inv.stock.quantity + EXCLUDED.quantity, updated_at = now()\n"
    "  RETURNING product_id, quantity\n"
    "), moves AS (\n"
    "  INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
    "                             unit_cost, reference_type, reference_id, user_id)\n"
    "  SELECT $1, $2, level.product_id, 'SALE', -1.000, level.quantity, p.cost, 'sale', sale.id, $3\n"
    "    FROM sale, level JOIN priced p ON p.id = level.product_id\n"
    "), noted AS (\n"
    "  INSERT INTO audit.events (organization_id, actor_type, actor_id, verb, entity_type, entity_id, after)\n"
    "  SELECT $1, 'user', $3, 'sale.completed', 'sale', sale.id::text,\n"
    "         jsonb_build_object('ncf', sale.ncf, 'number', sale.number, 'total', sale.total::text) FROM sale\n"
    "), keyed AS (\n"
    "  INSERT INTO pos.write_attempts (organization_id, user_id, attempt_key, command, request_digest, answer)\n"
    "  SELECT $1, $3, $9::uuid, 'pos_checkout', decode($10, 'hex'), " FLOOR_ANSWER("sale") " FROM sale\n"
    ")\n"
    "SELECT sale.id, sale.number, (SELECT count(*) FROM level) AS levels FROM sale";

void bare_checkout(Bare& db, const Shop& s) {
  std::string org = std::to_string(s.org), store = std::to_string(s.store), user = std::to_string(s.user);
  db.exec("BEGIN");
  const std::string key = next_attempt_key();
  std::string drawer = db.run("drawer", {org, store, user, key, kFloorDigest});
  db.run("cart", {store, org, "{" + std::to_string(s.rice) + "," + std::to_string(s.soda) + "}",
                  "{" + std::to_string(s.cash) + "}", drawer});
  std::string sale = db.run("writes", {org, store, user, std::to_string(s.rice), std::to_string(s.soda),
                                       std::to_string(s.cash), drawer});
  db.run("number", {sale, store, org, user, std::to_string(s.rice), std::to_string(s.soda), key});
  db.exec("COMMIT");
}

void one_statement_checkout(Bare& db, const Shop& s) {
  std::string sale = db.run("one_statement", {std::to_string(s.org), std::to_string(s.store), std::to_string(s.user),
                                              "{" + std::to_string(s.rice) + "," + std::to_string(s.soda) + "}",
                                              std::to_string(s.cash), "236.00", "300.00", "\\N", next_attempt_key(),
                                              kFloorDigest});
  if (sale.empty()) throw std::runtime_error("the one-statement sale wrote nothing (drawer closed?)");
}

enum class Floor { SixRequests, OneStatement };

Pass run_floor(const Shop& shop, int checkouts, int concurrency, Floor design) {
  Pass pass{design == Floor::SixRequests ? "six requests" : "one statement"};
  std::vector<double> latencies(static_cast<std::size_t>(checkouts));
  std::atomic<int> next{0}, failures{0};
  DbConfig db = TestCluster::shared().db();
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w)
    workers.emplace_back([&] {
      Bare conn(db);
      prepare_floor(conn);
      conn.prepare("one_statement", kOneStatementSale);
      // Set once per connection, as the pool does.
      conn.run("context", {"America/Santo_Domingo", std::to_string(shop.org), std::to_string(shop.user), ""});
      for (int i = next++; i < checkouts; i = next++) {
        auto began = Clock::now();
        try {
          if (design == Floor::SixRequests)
            bare_checkout(conn, shop);
          else
            one_statement_checkout(conn, shop);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "bare checkout failed: %s\n", e.what());
          ++failures;
          conn.exec("ROLLBACK");
        }
        latencies[static_cast<std::size_t>(i)] = ms_since(began);
      }
    });
  for (auto& t : workers) t.join();
  pass.seconds = ms_since(start) / 1000.0;
  pass.latencies_ms = std::move(latencies);
  pass.failures = failures;
  return pass;
}

int argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int checkouts = argument(argc, argv, 1, 2000);
  std::vector<int> levels = {1, 4, 8, 16};
  if (argc > 2) levels = {std::min(argument(argc, argv, 2, 16), 1024)};
  std::printf("booting a throw-away cluster…\n");
  TestCluster::shared().reset_data();
  Shop shop = build_shop();
  std::printf("%d checkouts of 2 lines and 1 cash payment per pass\n", checkouts);

  // A short warm-up of each, so none pays for cold caches alone.
  run_dispatcher(shop, std::min(100, checkouts), 4);
  run_dispatcher(shop, std::min(100, checkouts), 4, Keyed::No);
  run_floor(shop, std::min(100, checkouts), 4, Floor::SixRequests);
  run_floor(shop, std::min(100, checkouts), 4, Floor::OneStatement);

  int failures = 0;
  std::printf("floors: six = the six-request design; one = one statement in one round trip; both write the key\n");
  std::printf("%-8s %10s %10s %10s %10s %7s %7s %7s %10s %10s %10s %10s %7s %7s\n", "clients", "app/s", "nokey/s",
              "six/s", "one/s", "÷ six", "÷ one", "key ×", "app p99", "nokey p99", "six p99", "one p99", "× six",
              "× one");
  for (int clients : levels) {
    Pass app = run_dispatcher(shop, checkouts, clients);
    Pass bare = run_dispatcher(shop, checkouts, clients, Keyed::No);
    Pass six = run_floor(shop, checkouts, clients, Floor::SixRequests);
    Pass one = run_floor(shop, checkouts, clients, Floor::OneStatement);
    failures += app.failures + bare.failures + six.failures + one.failures;
    double app_p99 = app.percentile(0.99), bare_p99 = bare.percentile(0.99), six_p99 = six.percentile(0.99),
           one_p99 = one.percentile(0.99);
    std::printf("%-8d %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f %7.2f %10.2f %10.2f %10.2f %10.2f %7.2f %7.2f\n",
                clients, app.per_second(), bare.per_second(), six.per_second(), one.per_second(),
                app.per_second() / six.per_second(), app.per_second() / one.per_second(),
                bare.per_second() / app.per_second(), app_p99, bare_p99, six_p99, one_p99, app_p99 / six_p99,
                app_p99 / one_p99);
    std::printf("         p50 ms: app %.2f, without keys %.2f\n", app.percentile(0.5), bare.percentile(0.5));
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
