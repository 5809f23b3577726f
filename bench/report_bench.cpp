// Report speed over a year of sales: the heaviest reports as the front end
// asks for them, `report_run` through the dispatcher (a worker thread, a
// pooled connection as the application login, so row-level security applies,
// rows built into the report table and its answer) beside the bare SQL of the
// same query on a superuser connection (the floor) and as the application
// login (the floor under row-level security), in the same run on the same
// cluster, both floors with the engine's session settings. Each figure is the
// median of the repeats once every worker thread has run the report. Prints
// one line per report and the ratios; nothing is asserted. KV_EXPLAIN=1 also
// prints each plan.
//
// Build:  cmake --build build -j4 --target report_bench
// Run:    build/bench/report_bench [sales=200000] [repeats=5]
//
// It boots a throw-away cluster in a temporary folder, generates the year in
// SQL (each sale 5 lines, one payment; one in ten on credit, half of those
// settled later; one in a hundred voided; receipt types B01, B02 and none;
// two stores, three cashiers, 200 products, 1000 customers) and analyses it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <future>
#include <stdexcept>

#include <pqxx/pqxx>

#include "commands/dispatch.hpp"
#include "reports/engine.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;
using Clock = std::chrono::steady_clock;

namespace {

struct Shop {
  std::int64_t org = 0, store = 0, store2 = 0, user = 0;
};

constexpr const char* kGenerate[] = {
    "INSERT INTO pos.products (organization_id, name, sku, price, cost, category_id)"
    " SELECT $1, 'Producto ' || g, 'SKU-' || g, 118.00, 60.00,"
    "  (SELECT id FROM pos.categories WHERE organization_id = $1 ORDER BY id OFFSET g % 10 LIMIT 1)"
    " FROM generate_series(1, 200) g",
    "INSERT INTO pos.customers (organization_id, name, doc_type, doc_number)"
    " SELECT $1, 'Cliente ' || g, CASE WHEN g % 2 = 0 THEN 'RNC' ELSE 'CEDULA' END, lpad(g::text, 11, '0')"
    " FROM generate_series(1, 1000) g",
    // One sale every ~158 s over 2026, local days.
    "INSERT INTO pos.sales (organization_id, store_id, number, user_id, customer_id, status, ncf, ncf_type, sold_at)"
    " SELECT $1, CASE WHEN g % 2 = 0 THEN $2::bigint ELSE $3::bigint END, g,"
    "  (SELECT id FROM core.users ORDER BY id OFFSET g % 3 LIMIT 1),"
    "  CASE WHEN g % 10 = 0 OR g % 4 = 0 THEN (SELECT min(id) FROM pos.customers WHERE organization_id = $1) + g % 1000 END,"
    "  CASE WHEN g % 100 = 7 THEN 'VOIDED' ELSE 'COMPLETED' END,"
    "  CASE g % 4 WHEN 0 THEN 'B01' || lpad(g::text, 8, '0') WHEN 1 THEN 'B02' || lpad(g::text, 8, '0') END,"
    "  CASE g % 4 WHEN 0 THEN 'B01' WHEN 1 THEN 'B02' END,"
    "  '2026-01-01 04:00:00+00'::timestamptz + (g * (365 * 86400.0 / $4::int)) * interval '1 second'"
    " FROM generate_series(1, $4::int) g",
    "INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price, unit_cost,"
    " tax_rate, tax_amount, line_subtotal, line_total, sort)"
    " SELECT $1, s.id, p.id, p.name, p.sku, q, 118.00, 60.00, 18, 18.00 * q, 100.00 * q, 118.00 * q, k"
    " FROM pos.sales s CROSS JOIN generate_series(0, 4) k"
    " CROSS JOIN LATERAL (SELECT 1 + (s.number + k) % 3 AS q) qty"
    " JOIN (SELECT id, name, sku, row_number() OVER (ORDER BY id) - 1 AS n FROM pos.products"
    "       WHERE organization_id = $1) p ON p.n = (s.number * 7 + k * 13) % 200"
    " WHERE s.organization_id = $1",
    "UPDATE pos.sales s SET subtotal = t.sub, tax_total = t.tax, total = t.total,"
    " due_total = CASE WHEN s.number % 10 = 0 AND s.number % 20 <> 0 THEN t.total ELSE 0 END"
    " FROM (SELECT sale_id, SUM(line_subtotal) AS sub, SUM(tax_amount) AS tax, SUM(line_total) AS total"
    "       FROM pos.sale_items GROUP BY sale_id) t WHERE t.sale_id = s.id AND s.organization_id = $1",
    "INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, received_at)"
    " SELECT $1, id, CASE WHEN number % 10 = 0 THEN 'CREDIT' WHEN number % 10 < 3 THEN 'CARD' ELSE 'CASH' END,"
    "  CASE WHEN number % 10 = 0 THEN 'Crédito' WHEN number % 10 < 3 THEN 'Tarjeta' ELSE 'Efectivo' END,"
    "  total, sold_at FROM pos.sales WHERE organization_id = $1",
    // Half the credit sales were settled in cash ten days later.
    "INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, received_at)"
    " SELECT $1, id, 'CASH', 'Efectivo', total, sold_at + interval '10 days' FROM pos.sales"
    " WHERE organization_id = $1 AND number % 20 = 0",
};

Shop build_shop(int sales) {
  test::AdminDb db;
  Shop s = db.write([](pqxx::work& tx) {
    Shop out;
    out.org = test::insert_business(tx, {.name = "Banco de reportes", .slug = "reportes"});
    out.store = test::insert_store(tx, {.org = out.org, .name = "Principal", .code = "PRIN", .is_default = true});
    out.store2 = test::insert_store(tx, {.org = out.org, .name = "Norte", .code = "NORTE"});
    out.user = test::insert_user(tx, {.email = "a@reportes.do", .name = "Cajera A"});
    test::insert_user(tx, {.email = "b@reportes.do", .name = "Cajero B"});
    test::insert_user(tx, {.email = "c@reportes.do", .name = "Cajera C"});
    for (int i = 0; i < 10; ++i) test::insert_category(tx, {.org = out.org, .name = "Categoría " + std::to_string(i)});
    return out;
  });
  auto started = Clock::now();
  db.exec(kGenerate[0], s.org);
  db.exec(kGenerate[1], s.org);
  db.exec(kGenerate[2], s.org, s.store, s.store2, sales);
  for (std::size_t i = 3; i < std::size(kGenerate); ++i) db.exec(kGenerate[i], s.org);
  {
    pqxx::nontransaction tx(db.connection());
    tx.exec("VACUUM ANALYZE");
  }
  auto counts = db.row("SELECT (SELECT count(*) FROM pos.sales), (SELECT count(*) FROM pos.sale_items),"
                       " (SELECT count(*) FROM pos.payments)");
  std::printf("generated %s sales, %s lines, %s payments in %.1f s\n", counts[0].c_str(), counts[1].c_str(),
              counts[2].c_str(), std::chrono::duration<double>(Clock::now() - started).count());
  return s;
}

// The statements as the engine sends them, for the floor.
#define LOCAL_DAYS                                                                      \
  "s.sold_at >= ($2::date::timestamp AT TIME ZONE 'America/Santo_Domingo') AND "        \
  "s.sold_at < (($3::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo')"
#define FILTER "s.organization_id = $1 AND " LOCAL_DAYS " AND ($4::bigint IS NULL OR s.store_id = $4) AND s.status = 'COMPLETED'"

struct Case {
  const char* key;
  const char* sql;
  bool store_param;
};

const Case kCases[] = {
    {"sales",
     "SELECT (s.sold_at AT TIME ZONE 'America/Santo_Domingo')::date AS day, count(*) AS sales_count,"
     " COALESCE(SUM(s.total),0) AS total FROM pos.sales s WHERE " FILTER " GROUP BY 1 ORDER BY 1",
     true},
    {"profit",
     "SELECT si.name, si.sku, SUM(si.quantity) AS quantity, SUM(si.line_total) AS revenue,"
     " SUM(si.line_total - si.tax_amount - si.unit_cost * si.quantity) AS profit,"
     " SUM(si.line_total - si.tax_amount) AS net_revenue"
     " FROM pos.sale_items si JOIN pos.sales s ON s.id = si.sale_id WHERE " FILTER
     " GROUP BY si.product_id, si.name, si.sku ORDER BY revenue DESC LIMIT 501",
     true},
    {"categories",
     "SELECT COALESCE(c.name,'—') AS name, SUM(si.quantity) AS quantity, SUM(si.line_total) AS revenue"
     " FROM pos.sale_items si JOIN pos.sales s ON s.id = si.sale_id"
     " LEFT JOIN pos.products p ON p.id = si.product_id LEFT JOIN pos.categories c ON c.id = p.category_id"
     " WHERE " FILTER " GROUP BY c.name ORDER BY revenue DESC LIMIT 101",
     true},
    {"cashiers",
     "SELECT u.name, count(*) AS sales_count, COALESCE(SUM(s.total),0) AS total,"
     " COALESCE(AVG(s.total),0) AS average_ticket FROM pos.sales s JOIN core.users u ON u.id = s.user_id"
     " WHERE " FILTER " GROUP BY u.id, u.name ORDER BY total DESC",
     true},
    {"payment-methods",
     "WITH paid AS ("
     "  SELECT pm.kind, pm.label, pm.amount FROM pos.payments pm JOIN pos.sales s ON s.id = pm.sale_id"
     "   WHERE " FILTER " AND pm.kind <> 'CREDIT'"
     "  UNION ALL"
     "  SELECT kind, label, amount - LEAST(amount, GREATEST(0, settled - (before_and_this - amount))) FROM ("
     "    SELECT pm.kind, pm.label, pm.amount,"
     "           SUM(pm.amount) OVER (PARTITION BY pm.sale_id) - s.due_total AS settled,"
     "           SUM(pm.amount) OVER (PARTITION BY pm.sale_id ORDER BY pm.id) AS before_and_this"
     "      FROM pos.payments pm JOIN pos.sales s ON s.id = pm.sale_id"
     "     WHERE " FILTER " AND pm.kind = 'CREDIT') credit"
     ") SELECT label, count(*) AS payments_count, COALESCE(SUM(amount),0) AS total FROM paid"
     " WHERE kind <> 'CREDIT' OR amount > 0 GROUP BY kind, label ORDER BY total DESC",
     true},
    {"tax",
     "SELECT COALESCE(s.ncf_type,'SIN NCF') AS ncf_type, count(*) AS documents,"
     " COALESCE(SUM(s.subtotal),0) AS taxable_base, COALESCE(SUM(s.tax_total),0) AS tax_total,"
     " COALESCE(SUM(s.total),0) AS total FROM pos.sales s WHERE " FILTER " GROUP BY s.ncf_type ORDER BY s.ncf_type",
     true},
    {"sales-detail",
     "SELECT s.number, s.ncf, s.sold_at, s.status, s.subtotal, s.tax_total, s.total,"
     " COALESCE(c.name,'—') AS customer_name, u.name AS cashier_name, s.store_id, st.name AS store_name"
     " FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id"
     " LEFT JOIN core.users u ON u.id = s.user_id LEFT JOIN core.stores st ON st.id = s.store_id"
     " WHERE s.organization_id = $1 AND " LOCAL_DAYS
     " AND ($4::bigint IS NULL OR s.store_id = $4) ORDER BY s.sold_at DESC LIMIT 2001",
     true},
    {"customers",
     "SELECT c.name, c.doc_number, c.phone, c.balance, count(s.id) AS sales_count, COALESCE(SUM(s.total),0) AS total"
     " FROM pos.customers c LEFT JOIN pos.sales s ON s.customer_id = c.id AND s.status = 'COMPLETED' AND " LOCAL_DAYS
     " WHERE c.organization_id = $1 GROUP BY c.id ORDER BY total DESC, c.name LIMIT 501",
     false},
    {"fiscal-607",
     "SELECT c.doc_number AS rnc_cedula,"
     " CASE c.doc_type WHEN 'RNC' THEN '1' WHEN 'CEDULA' THEN '2' ELSE '3' END AS doc_type_code, s.ncf,"
     " (s.sold_at AT TIME ZONE 'America/Santo_Domingo')::date AS sale_date, s.subtotal AS taxable_base,"
     " s.tax_total AS itbis, s.total FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id"
     " WHERE s.organization_id = $1 AND s.status = 'COMPLETED' AND s.ncf IS NOT NULL AND " LOCAL_DAYS
     " ORDER BY s.sold_at",
     false},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the command and answers the number of rows of its table.
std::size_t run_command(Dispatcher& dispatcher, const char* key) {
  std::promise<json> answer;
  auto done = answer.get_future();
  json args = {{"key", key}, {"preset", "custom"}, {"from", "2026-01-01"}, {"to", "2026-12-31"}, {"allStores", true}};
  dispatcher.dispatch("report_run", std::move(args),
                      Reply{[&](json value) { answer.set_value(std::move(value)); },
                            [&](std::string e) { answer.set_exception(std::make_exception_ptr(std::runtime_error(e))); }});
  return done.get()["rows"].size();
}

}  // namespace

int main(int argc, char** argv) {
  const int sales = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  auto& cluster = TestCluster::shared();
  cluster.reset_data();
  Shop shop = build_shop(sales);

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
  // The floors get what the engine sets for itself.
  for (db::Connection* conn : {floor_conn.get(), &app_conn->get()}) {
    pqxx::nontransaction tx(*conn);
    tx.exec0("SET jit = off");
    tx.exec0("SET work_mem = '32MB'");
  }

  std::printf("%-16s %8s %10s %10s %10s %7s %7s\n", "report", "rows", "command ms", "bare ms", "bare+RLS", "ratio",
              "vs RLS");
  for (const auto& c : kCases) {
    // Once every worker thread has run the report: a worker's first long
    // answer faults in fresh memory.
    for (unsigned i = 0; i <= cluster.runtime().workers(); ++i) run_command(dispatcher, c.key);
    std::vector<double> engine, bare, bare_rls;
    std::size_t rows = 0;
    for (int i = 0; i < repeats; ++i) {
      auto started = Clock::now();
      rows = run_command(dispatcher, c.key);
      engine.push_back(ms_since(started));

      started = Clock::now();
      pqxx::nontransaction tx(*floor_conn);
      pqxx::result result = c.store_param ? tx.exec_params(c.sql, shop.org, "2026-01-01", "2026-12-31",
                                                           std::optional<std::int64_t>())
                                          : tx.exec_params(c.sql, shop.org, "2026-01-01", "2026-12-31");
      bare.push_back(ms_since(started));

      started = Clock::now();
      pqxx::nontransaction app_tx(app_conn->get());
      result = c.store_param ? app_tx.exec_params(c.sql, shop.org, "2026-01-01", "2026-12-31",
                                                  std::optional<std::int64_t>())
                             : app_tx.exec_params(c.sql, shop.org, "2026-01-01", "2026-12-31");
      bare_rls.push_back(ms_since(started));
    }
    if (std::getenv("KV_EXPLAIN")) {
      pqxx::nontransaction tx(*floor_conn);
      auto plan = c.store_param ? tx.exec_params(std::string("EXPLAIN (ANALYZE, BUFFERS) ") + c.sql, shop.org,
                                                 "2026-01-01", "2026-12-31", std::optional<std::int64_t>())
                                : tx.exec_params(std::string("EXPLAIN (ANALYZE, BUFFERS) ") + c.sql, shop.org,
                                                 "2026-01-01", "2026-12-31");
      for (const auto& line : plan) std::printf("    %s\n", line[0].c_str());
    }
    double e = median(engine), b = median(bare), r = median(bare_rls);
    std::printf("%-16s %8zu %10.1f %10.1f %10.1f %7.2f %7.2f\n", c.key, rows, e, b, r, e / b, e / r);
  }
  return 0;
}
