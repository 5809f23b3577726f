// Checkout speed: sales per second and latency of `pos_checkout` through the
// dispatcher, beside the same SQL statements sent bare through libpq by as
// many connections (the floor), measured in the same run on the same cluster.
//
// Build:  cmake --build build -j3 --target checkout_bench
// Run:    build/bench/checkout_bench [checkouts=2000] [concurrency=16]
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

#include "commands/dispatch.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;
using Clock = std::chrono::steady_clock;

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
    auto product = [&](const char* name, const char* price, bool included) {
      auto id = test::insert_product(
          tx, {.org = s.org, .name = name, .price = price, .cost = "50", .tax_included = included});
      test::insert_stock(tx, s.org, s.store, id, "1000000");
      return id;
    };
    s.rice = product("Arroz", "100.00", false);
    s.soda = product("Refresco", "118.00", true);
    s.cash = test::insert_payment_method(tx, {.org = s.org, .key = "efectivo", .name = "Efectivo", .kind = "CASH"});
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
  void print() {
    std::printf("%-12s %8.1f sales/s   p50 %7.2f ms   p99 %7.2f ms   (%zu sales, %d failed)\n", name, per_second(),
                percentile(0.50), percentile(0.99), latencies_ms.size(), failures);
  }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- through the dispatcher ---------------------------------------------------

Pass run_dispatcher(const Shop& shop, int checkouts, int concurrency) {
  test::sign_in(
      {.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.sales.create"}, .name = "Cajero"});
  Dispatcher dispatcher(TestCluster::shared().state(), TestCluster::shared().runtime());

  json args = {{"input",
                {{"lines", json::array({json{{"product_id", shop.rice}}, json{{"product_id", shop.soda}}})},
                 {"payments", json::array({json{{"kind", "CASH"}, {"amount", 23600}, {"tendered", 30000},
                                                {"payment_method_id", shop.cash}}})}}}};
  Pass pass{"dispatcher"};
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
    dispatcher.dispatch("pos_checkout", args,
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

// ---- the floor: the same statements, bare ---------------------------------------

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

  // Runs one statement; answers the first column of the first row ("" without rows).
  std::string exec(const char* sql, std::vector<std::string> params = {}) {
    std::vector<const char*> raw;
    for (const auto& p : params) raw.push_back(p == "\\N" ? nullptr : p.c_str());
    PGresult* r = PQexecParams(conn_, sql, static_cast<int>(raw.size()), nullptr, raw.data(), nullptr, nullptr, 0);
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

 private:
  PGconn* conn_ = nullptr;
};

// The statement sequence one checkout of the dispatcher pass sends.
void bare_checkout(Bare& db, const Shop& s) {
  std::string org = std::to_string(s.org), store = std::to_string(s.store), user = std::to_string(s.user);
  db.exec("SELECT set_config('TimeZone', $1, false), set_config('app.current_org_id', $2, false), "
          "set_config('app.current_user_id', $3, false), set_config('app.is_platform', $4, false)",
          {"America/Santo_Domingo", org, user, ""});
  db.exec("START TRANSACTION");
  db.exec("SELECT id FROM pos.cash_sessions WHERE organization_id = $1 AND store_id = $2 AND user_id = $3 AND "
          "status = 'OPEN' FOR SHARE", {org, store, user});
  db.exec("SELECT p.id, p.name, p.sku, p.price, p.cost, p.tax_rate, p.tax_included, p.track_stock, p.unit, "
          "p.sells_loose, COALESCE(st.quantity, 0) AS on_hand FROM pos.products p LEFT JOIN inv.stock st ON "
          "st.product_id = p.id AND st.store_id = $1 WHERE p.organization_id = $2 AND p.id = ANY($3::bigint[])",
          {store, org, "{" + std::to_string(s.rice) + "," + std::to_string(s.soda) + "}"});
  db.exec("SELECT settings FROM core.organizations WHERE id = $1", {org});
  db.exec("SELECT count(*) FROM pos.payment_methods WHERE organization_id = $1 AND id = ANY($2::bigint[])",
          {org, "{" + std::to_string(s.cash) + "}"});
  std::string number = db.exec("SELECT pos.next_sale_number($1)", {store});
  std::string sale = db.exec(
      "INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, ncf, ncf_type, ncf_expires_at, "
      "customer_id, user_id, status, subtotal, discount_total, tax_total, total, paid_total, change_due, due_total, "
      "cost_total, note) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'COMPLETED', $10, $11, $12, $13, $14, $15, "
      "$16, $17, $18) RETURNING id",
      {org, store, "\\N", number, "\\N", "\\N", "\\N", "\\N", user, "200.00", "0.00", "36.00", "236.00", "236.00",
       "64.00", "0.00", "100.00", "\\N"});
  const char* item =
      "INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price, list_price, "
      "is_loose, unit_cost, discount, tax_rate, tax_amount, line_subtotal, line_total, sort) VALUES ($1, $2, $3, $4, "
      "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)";
  db.exec(item, {org, sale, std::to_string(s.rice), "Arroz", "\\N", "1.000", "100.00", "100.00", "f", "50.00", "0.00",
                 "18.00", "18.00", "100.00", "118.00", "0"});
  db.exec(item, {org, sale, std::to_string(s.soda), "Refresco", "\\N", "1.000", "118.00", "118.00", "f", "50.00",
                 "0.00", "18.00", "18.00", "100.00", "118.00", "1"});
  for (auto product : {s.rice, s.soda}) {
    std::string balance = db.exec(
        "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at) VALUES ($1, $2, $3, $4, "
        "now()) ON CONFLICT (store_id, product_id) DO UPDATE SET quantity = inv.stock.quantity + EXCLUDED.quantity, "
        "updated_at = now() RETURNING quantity",
        {org, store, std::to_string(product), "-1.000"});
    db.exec("INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, "
            "unit_cost, reference_type, reference_id, note, user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
            "$11)",
            {org, store, std::to_string(product), "SALE", "-1.000", balance, "50.00", "sale", sale, "\\N", user});
  }
  db.exec("INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, kind, label, amount, tendered, "
          "reference, user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
          {org, sale, std::to_string(s.cash), "CASH", "CASH", "236.00", "300.00", "\\N", user});
  db.exec("INSERT INTO audit.events (organization_id, actor_type, actor_id, verb, entity_type, entity_id, before, "
          "after, context) VALUES ($1, 'user', $2, $3, $4, $5, $6, $7, $8)",
          {org, user, "sale.completed", "sale", sale, "\\N", R"({"ncf":null,"number":1,"total":"236.00"})", "\\N"});
  db.exec("SELECT s.*, c.name AS customer_name, u.name AS cashier_name FROM pos.sales s LEFT JOIN pos.customers c "
          "ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id WHERE s.id = $1 AND "
          "s.organization_id = $2",
          {sale, org});
  db.exec("COMMIT");
}

Pass run_floor(const Shop& shop, int checkouts, int concurrency) {
  Pass pass{"bare libpq"};
  std::vector<double> latencies(static_cast<std::size_t>(checkouts));
  std::atomic<int> next{0}, failures{0};
  DbConfig db = TestCluster::shared().db();
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w)
    workers.emplace_back([&] {
      Bare conn(db);
      for (int i = next++; i < checkouts; i = next++) {
        auto began = Clock::now();
        try {
          bare_checkout(conn, shop);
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
  int concurrency = std::min(argument(argc, argv, 2, 16), 1024);
  std::printf("booting a throw-away cluster…\n");
  TestCluster::shared().reset_data();
  Shop shop = build_shop();
  std::printf("%d checkouts of 2 lines and 1 cash payment, %d at a time\n", checkouts, concurrency);

  // A short warm-up of both, so neither pays for cold caches alone.
  run_dispatcher(shop, std::min(100, checkouts), concurrency);
  run_floor(shop, std::min(100, checkouts), concurrency);

  Pass app = run_dispatcher(shop, checkouts, concurrency);
  Pass floor = run_floor(shop, checkouts, concurrency);
  app.print();
  floor.print();
  std::printf("ratio        %8.2f x the floor's time per sale (p50 %.2f x)\n", floor.per_second() / app.per_second(),
              app.percentile(0.50) / floor.percentile(0.50));
  return app.failures + floor.failures == 0 ? 0 : 1;
}
