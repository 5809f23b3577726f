// Report speed over a year of sales: the heaviest reports as the front end
// asks for them, `report_run` through the dispatcher (a worker thread, a
// pooled connection as the application login, so row-level security applies,
// rows built into the report table and its answer) beside two figures of the
// same run on the same cluster, both with the engine's session settings and
// every row received: the floor, the best query we can write for the same
// rows, sent bare by the administrator; and the program's own statement
// (from the engine's table) as the application login, which tells what the
// answer's building costs. Each figure is the median of the repeats once
// every worker thread has run the report. Prints one line per report and the
// ratios; nothing is asserted. KV_EXPLAIN=1 also prints each floor's plan.
//
// Build:  cmake --build build -j4 --target report_bench
// Run:    build/bench/report_bench [sales=200000] [repeats=5] [period=365] [history=365] [products=10000]
//
// It boots a throw-away cluster in a temporary folder, makes a shop with the
// shop generator (tests/support/shop_history.sql: `products` products, 1,000
// customers, `sales` sales over the `history` days up to 2026-12-31, with
// their lines, payments, credit partly settled, voids and NCFs of types B01,
// B02 and none) and analyses it; the reports cover the last `period` days of
// 2026. A week of a year's history beside a shop holding only that week
// (`report_bench 200000 5 7 365` and `report_bench 3836 5 7 7`: the same
// sales a day) tells whether the cost follows the period. With
// KV_TEST_DATA_DIR naming a folder, a second run of the same shop reads the
// data kept there instead of generating it again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <future>
#include <optional>
#include <stdexcept>

#include <pqxx/pqxx>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "reports/engine.hpp"
#include "reports/statements.hpp"
#include "support/cluster.hpp"
#include "money/dates.hpp"
#include "support/fixtures.hpp"
#include "support/shop_history.hpp"

using namespace kv;
using kv::test::TestCluster;
using kv::bench::Clock;
using kv::bench::ms_since;
using namespace std::chrono;

namespace {

struct Shop {
  std::int64_t org = 0, store = 0, user = 0;
};

// The shop generator's (tests/support/shop_history.sql) history of `days`
// days ending on 2026-12-31, with `products` products and 1,000 customers.
Shop build_shop(int sales, int days, int products) {
  test::AdminDb db;
  test::ShopHistory history = db.write([](pqxx::work& tx) {
    test::ShopHistory out;
    out.org = test::insert_business(tx, {.name = "Banco de reportes", .slug = "reportes"});
    out.store = test::insert_store(tx, {.org = out.org, .name = "Principal", .code = "PRIN", .is_default = true});
    out.user = test::insert_user(tx, {.email = "a@reportes.do", .name = "Cajera A"});
    for (auto [key, name, kind] : {std::tuple{"efectivo", "Efectivo", "CASH"}, {"tarjeta", "Tarjeta", "CARD"},
                                   {"credito", "Crédito", "CREDIT"}})
      test::insert_payment_method(tx, {.org = out.org, .key = key, .name = name, .kind = kind});
    return out;
  });
  history.products = products;
  history.customers = 1000;
  history.from = date_text(year_month_day{sys_days{2027y / January / 1} - std::chrono::days{days}});
  history.days = days;
  history.sales = sales;
  double seconds = test::generate_shop_history(db.connection(), history);
  {
    pqxx::nontransaction tx(db.connection());
    tx.exec("VACUUM ANALYZE");
  }
  auto counts = db.row("SELECT (SELECT count(*) FROM pos.sales), (SELECT count(*) FROM pos.sale_items),"
                       " (SELECT count(*) FROM pos.payments)");
  std::printf("generated %s sales, %s lines, %s payments over %d days from %s in %.1f s\n", counts[0].c_str(),
              counts[1].c_str(), counts[2].c_str(), days, history.from.c_str(), seconds);
  return Shop{history.org, history.store, history.user};
}

// A folder kept with KV_TEST_DATA_DIR from a run of the same shop (its
// products, its history's first day) is read again as it is: generating
// 100,000 products takes minutes.
std::optional<Shop> kept_shop(int days, int products) {
  test::AdminDb db;
  const std::string from = date_text(year_month_day{sys_days{2027y / January / 1} - std::chrono::days{days}});
  auto found = db.exec(
      "SELECT o.id, (SELECT id FROM core.stores WHERE organization_id = o.id AND code = 'PRIN'),\n"
      "       (SELECT id FROM core.users WHERE email = 'a@reportes.do')\n"
      "  FROM core.organizations o WHERE o.slug = 'reportes'\n"
      "   AND (SELECT count(*) FROM pos.products WHERE organization_id = o.id) = $1\n"
      "   AND (SELECT min(sold_at)::date FROM pos.sales WHERE organization_id = o.id) BETWEEN $2::date - 1 AND $2::date + 1",
      products, from);
  if (found.empty()) return std::nullopt;
  auto counts = db.row("SELECT (SELECT count(*) FROM pos.sales), (SELECT count(*) FROM pos.sale_items)");
  std::printf("reading the kept folder's shop again: %s sales, %s lines\n", counts[0].c_str(), counts[1].c_str());
  return Shop{found[0][0].as<std::int64_t>(), found[0][1].as<std::int64_t>(), found[0][2].as<std::int64_t>()};
}

// Each report beside the best query we can write for the same rows (the
// floor), sent bare by the administrator with the period's bounds worked out
// by the client, and beside the program's own statement (taken from the
// engine's table) sent as the application login with the engine's values.
enum class Binding { Sales, SalesLimited, Customers, Fiscal };

struct Case {
  const char* key;
  Binding binding;
  std::int64_t limit;  // rows listed; the statement reads one more
  const char* floor;   // $1 business, $2..$3 the period's instants, $4 the rows to read
};

const Case kCases[] = {
    {"sales", Binding::Sales, 0,
     "SELECT day, count(*), sum(total) FROM (\n"
     "  SELECT (sold_at AT TIME ZONE 'America/Santo_Domingo')::date AS day, total FROM pos.sales\n"
     "   WHERE organization_id = $1 AND sold_at >= $2 AND sold_at < $3 AND status = 'COMPLETED' AND $4 > 0) d\n"
     " GROUP BY day ORDER BY day"},
    // Grouped over the lines sorted by product: each group's sums made and
    // done in turn (hashed, every group's four numeric sums are held at once).
    {"profit", Binding::SalesLimited, 500,
     "SELECT name, sku, sum(quantity), sum(line_total), sum(line_total - tax_amount - unit_cost * quantity),\n"
     "       sum(line_total - tax_amount)\n"
     "  FROM (SELECT product_id, name, sku, quantity, line_total, tax_amount, unit_cost FROM pos.sale_items\n"
     "         WHERE sale_id IN (SELECT id FROM pos.sales WHERE organization_id = $1\n"
     "           AND sold_at >= $2 AND sold_at < $3 AND status = 'COMPLETED') ORDER BY product_id, name, sku) l\n"
     " GROUP BY product_id, name, sku ORDER BY 4 DESC LIMIT $4"},
    // Lines summed per product first, then the few products named by category.
    {"categories", Binding::SalesLimited, 100,
     "WITH per_product AS (SELECT product_id, sum(quantity) AS units, sum(line_total) AS revenue\n"
     "  FROM (SELECT product_id, quantity, line_total FROM pos.sale_items WHERE sale_id IN (SELECT id FROM pos.sales\n"
     "    WHERE organization_id = $1 AND sold_at >= $2 AND sold_at < $3 AND status = 'COMPLETED')\n"
     "    ORDER BY product_id) l GROUP BY product_id)\n"
     "SELECT coalesce(k.name, '—'), sum(units), sum(revenue) FROM per_product\n"
     "  LEFT JOIN pos.products p ON p.id = product_id LEFT JOIN pos.categories k ON k.id = p.category_id\n"
     " GROUP BY k.name ORDER BY 3 DESC LIMIT $4"},
    {"cashiers", Binding::Sales, 0,
     "SELECT u.name, t.n, t.total, t.average FROM (SELECT user_id, count(*) AS n, sum(total) AS total,\n"
     "    avg(total) AS average FROM pos.sales WHERE organization_id = $1 AND sold_at >= $2 AND sold_at < $3\n"
     "    AND status = 'COMPLETED' AND $4 > 0 GROUP BY user_id) t JOIN core.users u ON u.id = t.user_id\n"
     " ORDER BY t.total DESC"},
    // Every payment but credit summed as it stands; the window runs over the
    // credit payments only: what each still counts is what its sale owes,
    // laid over its newest credit payments (settlements paid the oldest).
    {"payment-methods", Binding::Sales, 0,
     "WITH period AS NOT MATERIALIZED (SELECT id, due_total FROM pos.sales WHERE organization_id = $1 AND sold_at >= $2\n"
     "                  AND sold_at < $3 AND status = 'COMPLETED' AND $4 > 0),\n"
     "credit AS (SELECT p.kind, p.label, least(p.amount, greatest(0, x.due_total - coalesce(sum(p.amount) OVER\n"
     "             (PARTITION BY p.sale_id ORDER BY p.id DESC ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0)))\n"
     "             AS counted FROM period x JOIN pos.payments p ON p.sale_id = x.id AND p.kind = 'CREDIT')\n"
     "SELECT label, count(*), sum(counted) FROM (\n"
     "  SELECT p.kind, p.label, p.amount AS counted FROM period x JOIN pos.payments p ON p.sale_id = x.id\n"
     "   WHERE p.kind <> 'CREDIT'\n"
     "  UNION ALL SELECT kind, label, counted FROM credit WHERE counted > 0) q\n"
     " GROUP BY kind, label ORDER BY 3 DESC"},
    {"tax", Binding::Sales, 0,
     "SELECT coalesce(ncf_type, 'SIN NCF'), count(*), sum(subtotal), sum(tax_total), sum(total) FROM pos.sales\n"
     " WHERE organization_id = $1 AND sold_at >= $2 AND sold_at < $3 AND status = 'COMPLETED' AND $4 > 0\n"
     " GROUP BY ncf_type ORDER BY ncf_type"},
    // The newest rows first; the few users and stores joined by hash.
    {"sales-detail", Binding::SalesLimited, 2000,
     "SELECT x.number, x.ncf, x.sold_at, x.status, x.subtotal, x.tax_total, x.total, coalesce(k.name, '—'),\n"
     "       who.name, x.store_id, shop.name\n"
     "  FROM pos.sales x LEFT JOIN pos.customers k ON k.id = x.customer_id\n"
     "  LEFT JOIN core.users who ON who.id = x.user_id LEFT JOIN core.stores shop ON shop.id = x.store_id\n"
     " WHERE x.organization_id = $1 AND x.sold_at >= $2 AND x.sold_at < $3\n"
     " ORDER BY x.sold_at DESC LIMIT $4"},
    // The period's sales summed per customer first, then every customer of the business named.
    {"customers", Binding::Customers, 500,
     "SELECT k.name, k.doc_number, k.phone, k.balance, coalesce(t.n, 0), coalesce(t.total, 0)\n"
     "  FROM pos.customers k LEFT JOIN (SELECT customer_id, count(*) AS n, sum(total) AS total FROM pos.sales\n"
     "    WHERE organization_id = $1 AND sold_at >= $2 AND sold_at < $3 AND status = 'COMPLETED'\n"
     "      AND customer_id IS NOT NULL GROUP BY customer_id) t ON t.customer_id = k.id\n"
     " WHERE k.organization_id = $1 ORDER BY coalesce(t.total, 0) DESC, k.name LIMIT $4"},
    {"fiscal-607", Binding::Fiscal, 0,
     "SELECT k.doc_number, CASE k.doc_type WHEN 'RNC' THEN '1' WHEN 'CEDULA' THEN '2' ELSE '3' END, x.ncf,\n"
     "       (x.sold_at AT TIME ZONE 'America/Santo_Domingo')::date, x.subtotal, x.tax_total, x.total\n"
     "  FROM pos.sales x LEFT JOIN pos.customers k ON k.id = x.customer_id\n"
     " WHERE x.organization_id = $1 AND x.sold_at >= $2 AND x.sold_at < $3 AND x.status = 'COMPLETED'\n"
     "   AND x.ncf IS NOT NULL AND $4 > 0 ORDER BY x.sold_at"},
};

// The report's period: its last `period_days` local days up to 2026-12-31,
// and their instants in Santo Domingo (UTC−4 all year).
struct Period {
  std::string first, last, first_instant, last_instant;
};

Period period_of(int period_days) {
  year_month_day first{sys_days{2027y / January / 1} - days{period_days}};
  return Period{date_text(first), "2026-12-31", date_text(first) + " 04:00:00+00", "2027-01-01 04:00:00+00"};
}

// The program's statement with the values the engine gives it.
pqxx::result run_statement(pqxx::transaction_base& tx, const Case& c, std::int64_t org, const Period& p) {
  const char* sql = reports::report_statement(c.key);
  switch (c.binding) {
    case Binding::Sales:
      return tx.exec_params(sql, org, p.first, p.last, std::optional<std::int64_t>());
    case Binding::SalesLimited:
      return tx.exec_params(sql, org, p.first, p.last, std::optional<std::int64_t>(), c.limit + 1);
    case Binding::Customers:
      return tx.exec_params(sql, org, p.first, p.last, c.limit + 1);
    case Binding::Fiscal:
      break;
  }
  // The whole list: no cap, from its start.
  return tx.exec_params(sql, org, p.first, p.last, std::optional<std::int64_t>(), std::optional<std::int64_t>());
}

pqxx::result run_floor(pqxx::transaction_base& tx, const Case& c, std::int64_t org, const Period& p,
                       const std::string& prefix = "") {
  return tx.exec_params(prefix + c.floor, org, p.first_instant, p.last_instant, std::max<std::int64_t>(1, c.limit + 1));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the command and answers the number of rows of its table.
std::size_t run_command(Dispatcher& dispatcher, const char* key, const Period& p) {
  std::promise<json> answer;
  auto done = answer.get_future();
  json args = {{"key", key}, {"preset", "custom"}, {"from", p.first}, {"to", p.last}, {"allStores", true}};
  dispatcher.dispatch("report_run", std::move(args),
                      Reply{[&](json value) { answer.set_value(std::move(value)); },
                            [&](std::string e) { answer.set_exception(std::make_exception_ptr(std::runtime_error(e))); }});
  return done.get()["rows"].size();
}

}  // namespace

int main(int argc, char** argv) {
  const int sales = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const int period_days = argc > 3 ? std::atoi(argv[3]) : 365;
  const int history_days = argc > 4 ? std::atoi(argv[4]) : 365;
  const int products = argc > 5 ? std::atoi(argv[5]) : 10000;
  const Period period = period_of(period_days);
  auto& cluster = TestCluster::shared();
  std::optional<Shop> kept = std::getenv("KV_TEST_DATA_DIR") ? kept_shop(history_days, products) : std::nullopt;
  if (!kept) cluster.reset_data();
  Shop shop = kept ? *kept : build_shop(sales, history_days, products);
  std::printf("reports of %s .. %s\n", period.first.c_str(), period.last.c_str());

  const std::vector<std::string> permissions = {"org.reports.view", "org.reports.profit", "org.products.cost.view"};
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = permissions,
                 .store_name = "Principal"});
  Dispatcher dispatcher(cluster.state(), cluster.runtime());
  Session session;
  session.user_id = shop.user;
  session.org_id = shop.org;
  session.store_id = shop.store;
  session.store_name = "Principal";
  session.locale = "es";
  session.permissions = permissions;
  auto pool = cluster.state()->pool();
  auto floor_conn = cluster.admin();

  // The same statement as the application login under row-level security,
  // without the engine: tells the policies' cost from the engine's.
  auto app_conn = db::db_conn(*pool, db::RequestContext::of(session));
  if (!app_conn) {
    std::printf("no connection: %s\n", app_conn.error().full_text().c_str());
    return 1;
  }
  // Both get what the engine sets for itself, and the floor what the
  // application's login runs with.
  for (db::Connection* conn : {floor_conn.get(), &app_conn->get()}) {
    pqxx::nontransaction tx(*conn);
    tx.exec0("SET jit = off");
    tx.exec0("SET work_mem = '32MB'");
    tx.exec0("SET max_parallel_workers_per_gather = 0");
  }

  // The bound a report of a period keeps to: twice one statement over its rows, plus 0.3 s.
  std::printf("%-16s %8s %8s %10s %10s %10s %9s %9s %12s\n", "report", "rows", "floor", "command ms", "floor ms",
              "stmt ms", "÷ floor", "÷ stmt", "2×floor+300");
  for (const auto& c : kCases) {
    // Once every worker thread has run the report: a worker's first long
    // answer faults in fresh memory.
    for (unsigned i = 0; i <= cluster.runtime().workers(); ++i) run_command(dispatcher, c.key, period);
    std::vector<double> engine, floor, statement;
    std::size_t rows = 0, floor_rows = 0;
    for (int i = 0; i < repeats; ++i) {
      auto started = Clock::now();
      rows = run_command(dispatcher, c.key, period);
      engine.push_back(ms_since(started));

      started = Clock::now();
      {
        pqxx::nontransaction tx(*floor_conn);
        floor_rows = run_floor(tx, c, shop.org, period).size();
      }
      floor.push_back(ms_since(started));

      started = Clock::now();
      {
        pqxx::nontransaction tx(app_conn->get());
        (void)run_statement(tx, c, shop.org, period);
      }
      statement.push_back(ms_since(started));
    }
    if (std::getenv("KV_EXPLAIN")) {
      pqxx::nontransaction tx(*floor_conn);
      for (const auto& line : run_floor(tx, c, shop.org, period, "EXPLAIN (ANALYZE, BUFFERS) "))
        std::printf("    %s\n", line[0].c_str());
    }
    double e = median(engine), f = median(floor), r = median(statement);
    std::printf("%-16s %8zu %8zu %10.1f %10.1f %10.1f %9.2f %9.2f %9.0f %s\n", c.key, rows, floor_rows, e, f, r, e / f,
                e / r, 2 * f + 300, e <= 2 * f + 300 ? "yes" : "NO");
    std::fflush(stdout);
  }
  return 0;
}
