// The reports over completed sales, each one statement that lets PostgreSQL
// group and sum.
#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "reports/branches.hpp"
#include "reports/statements.hpp"
#include "db/shop_time.hpp"
#include "db/values.hpp"
#include "money/money.hpp"
#include "services/payments.hpp"

namespace kv::reports {

namespace {

// One row per local day with completed sales, in date order; days without a sale give no row.
constexpr const char* kSalesSummary =
    "SELECT (s.sold_at" KV_AT_SHOP_TIME ")::date AS day, count(*) AS sales_count,"
    " COALESCE(SUM(s.total),0) AS total FROM pos.sales s WHERE " KV_SALES_PERIOD_FILTER
    " GROUP BY 1 ORDER BY 1";

constexpr std::size_t kDetailLimit = 2000;
// Uses the period filter without the status test, so voided sales are listed too, newest first and
// cut at $5. The left joins keep sales that have no customer, cashier or store row, and a missing
// customer shows a dash.
constexpr const char* kSalesDetail =
    "SELECT s.number, s.ncf, s.sold_at, s.status, s.subtotal, s.tax_total, s.total,"
    " COALESCE(c.name,'\u2014') AS customer_name, u.name AS cashier_name, s.store_id, st.name AS store_name"
    " FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id"
    " LEFT JOIN core.users u ON u.id = s.user_id LEFT JOIN core.stores st ON st.id = s.store_id"
    " WHERE " KV_SALES_PERIOD
    " ORDER BY s.sold_at DESC LIMIT $5";

constexpr std::size_t kProductLimit = 500;
// Grouped by product id, name and SKU, so a product sold under two names gives two rows. Profit is
// the line total less tax and unit cost × quantity, and net_revenue is the margin's base.
constexpr const char* kProductPerformance =
    "SELECT si.name, si.sku, SUM(si.quantity) AS quantity, SUM(si.line_total) AS revenue,"
    " SUM(si.line_total - si.tax_amount - si.unit_cost * si.quantity) AS profit,"
    " SUM(si.line_total - si.tax_amount) AS net_revenue"
    " FROM " KV_PERIOD_LINES_BY_PRODUCT
    " GROUP BY si.product_id, si.name, si.sku ORDER BY revenue DESC LIMIT $5";

// The lines are grouped by product id alone, then each product's category is looked up; products
// with no category row are named with a dash.
constexpr std::size_t kCategoryLimit = 100;
// The lines are summed per product first, so only the products sold are
// looked up for their category, not every line of the period.
constexpr const char* kSalesByCategory =
    "SELECT COALESCE(c.name,'\u2014') AS name, SUM(t.quantity) AS quantity, SUM(t.revenue) AS revenue"
    " FROM (SELECT si.product_id, SUM(si.quantity) AS quantity, SUM(si.line_total) AS revenue"
    "       FROM " KV_PERIOD_LINES_BY_PRODUCT_ID " GROUP BY si.product_id) t"
    " LEFT JOIN pos.products p ON p.id = t.product_id LEFT JOIN pos.categories c ON c.id = p.category_id"
    " GROUP BY c.name ORDER BY revenue DESC LIMIT $5";

// The inner join drops sales whose user row is missing. Grouping by id as well as name keeps two
// cashiers with the same name apart. The list is not capped.
constexpr const char* kSalesByCashier =
    "SELECT u.name, count(*) AS sales_count, COALESCE(SUM(s.total),0) AS total,"
    " COALESCE(AVG(s.total),0) AS average_ticket"
    " FROM pos.sales s JOIN core.users u ON u.id = s.user_id WHERE " KV_SALES_PERIOD_FILTER
    " GROUP BY u.id, u.name ORDER BY total DESC";

// Payments by method over the period's completed sales, each counted as
// takings count it (credit only for what is still owed).
constexpr const char* kSalesByPaymentMethod =
    "WITH counted_sales AS NOT MATERIALIZED (SELECT s.id, s.due_total FROM pos.sales s WHERE " KV_SALES_PERIOD_FILTER "),"
    " paid AS (" KV_PAYMENTS_COUNTED ")"
    " SELECT label, count(*) AS payments_count, COALESCE(SUM(amount),0) AS total FROM paid"
    " GROUP BY kind, label ORDER BY total DESC";

// Binds $1..$4 in the order every period filter expects: business, first and last local day, then
// store, where an empty store_id is NULL and means every store.
pqxx::result run(const ReportScope& scope, const char* sql) {
  return scope.tx.exec_params(sql, scope.session.org_id, scope.first, scope.last, scope.store_id);
}

// $5: one row more than the list shows, so a cut is seen.
pqxx::result run_limited(const ReportScope& scope, const char* sql, std::size_t limit) {
  // A cap of 2000 asks for 2001 rows; if 2001 come back, listed_rows marks the table as cut.
  return scope.tx.exec_params(sql, scope.session.org_id, scope.first, scope.last, scope.store_id,
                              static_cast<std::int64_t>(limit) + 1);
}

// Moves only A–Z down by 32 and leaves every other byte as it is, so multibyte UTF-8 passes
// through. This turns "COMPLETED" into the key part "completed".
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// By report key, for report_statement().
constexpr ReportStatement kSalesStatements[] = {
    {"sales", kSalesSummary},       {"sales-detail", kSalesDetail},       {"products", kProductPerformance},
    {"profit", kProductPerformance}, {"categories", kSalesByCategory},     {"cashiers", kSalesByCashier},
    {"payment-methods", kSalesByPaymentMethod}};

}  // namespace

// report_statement searches this span by key; "products" and "profit" share one statement.
const std::span<const ReportStatement> kSalesReportStatements = kSalesStatements;

void sales_summary(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.sales_summary");
  table.columns = {report_column(scope.t("common.date"), "day", "date", 3),
                   report_column(scope.t("reports.sales_count"), "sales_count", "int", 2),
                   report_column(scope.t("reports.revenue"), "total", "money", 3)};
  for (const auto& row : run(scope, kSalesSummary)) {
    json out = json::object();
    // The day comes as PostgreSQL date text and is shown as dd/mm/yyyy.
    out["day"] = display_date(std::string_view(row["day"].c_str()));
    out["sales_count"] = cell_int(row, "sales_count");
    out["total"] = cell_money(row, "total");
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  totals["sales_count"] = sum_column(table.rows, "sales_count");
  totals["total"] = sum_column(table.rows, "total");
  table.totals = std::move(totals);
}

void sales_detail(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.sales_detail");
  table.landscape = true;
  table.columns = {report_column(scope.t("sales.number"), "number", "text", 2),
                   report_column("NCF", "ncf", "text", 3),
                   report_column(scope.t("sales.date"), "sold_at", "date", 3),
                   report_column(scope.t("sales.customer"), "customer_name", "text", 4),
                   report_column(scope.t("sales.cashier"), "cashier_name", "text", 3),
                   report_column(scope.t("common.status"), "status", "text", 2),
                   report_column(scope.t("reports.taxable_base"), "subtotal", "money", 3),
                   report_column(scope.t("sales.tax"), "tax_total", "money", 3),
                   report_column(scope.t("common.total"), "total", "money", 3)};
  table.meta.emplace_back(scope.t("reports.note"), scope.t("reports.voided_not_counted"));
  // The table's meta lines already hold the period and store lines; this note and any cut note are
  // added after them.
  auto result = run_limited(scope, kSalesDetail, kDetailLimit);
  std::size_t listed = listed_rows(scope, table, result.size(), kDetailLimit);
  // Column indexes are found once here, so the row loop reads cells by number instead of looking
  // up each name again.
  auto [number, ncf, sold_at, status, subtotal, tax_total, total, customer_name, cashier_name, store_id, store_name] =
      db::column_numbers(result, "number", "ncf", "sold_at", "status", "subtotal", "tax_total", "total",
                         "customer_name", "cashier_name", "store_id", "store_name");
  // Numbers run per store: where the list holds several stores, each sale
  // names its own.
  bool several_stores = false;
  // Compares each listed row's store with the first and stops at the first difference. With zero
  // or one row the loop never runs, so the flag stays false.
  for (std::size_t i = 1; i < listed && !several_stores; ++i)
    several_stores = result[static_cast<pqxx::result::size_type>(i)][store_id].as<std::int64_t>() !=
                     result[0][store_id].as<std::int64_t>();
  if (several_stores)
    table.columns.insert(table.columns.begin() + 1, report_column(scope.t("common.store"), "store_name", "text", 3));
  // Voided sales stay listed but add nothing, so these totals agree with the
  // other sales reports of the period.
  std::int64_t counted_subtotal = 0, counted_tax = 0, counted_total = 0;
  // std::less<> lets find take the string_view directly, so no string is built for each lookup.
  std::map<std::string, json, std::less<>> status_words;  // a handful of statuses, each translated once
  table.rows = reserved_array(listed);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto row = result[static_cast<pqxx::result::size_type>(i)];
    std::string_view state = row[status].c_str();
    auto word = status_words.find(state);
    if (word == status_words.end())
      word = status_words.emplace(state, scope.t("sales." + lower_ascii(std::string(state)))).first;
    std::int64_t sale_subtotal = to_cents(row[subtotal].c_str()), sale_tax = to_cents(row[tax_total].c_str()),
                 sale_total = to_cents(row[total].c_str());
    // Only completed sales add to the totals; every other status is still listed with its own
    // amounts.
    if (state == "COMPLETED") {
      counted_subtotal += sale_subtotal;
      counted_tax += sale_tax;
      counted_total += sale_total;
    }
    // Reserves one slot per column: 10 with the store column, 9 without.
    json out = reserved_object(several_stores ? 10 : 9);
    out["number"] = sale_number_text(row[number].as<std::int64_t>());
    if (several_stores) out["store_name"] = cell_text(row[store_name]);
    out["ncf"] = cell_text(row[ncf]);
    out["sold_at"] = cell_datetime(row[sold_at]);
    out["customer_name"] = cell_text(row[customer_name]);
    out["cashier_name"] = cell_text(row[cashier_name]);
    out["status"] = word->second;
    out["subtotal"] = sale_subtotal;
    out["tax_total"] = sale_tax;
    out["total"] = sale_total;
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  totals["subtotal"] = counted_subtotal;
  totals["tax_total"] = counted_tax;
  totals["total"] = counted_total;
  table.totals = std::move(totals);
}

void product_performance(const ReportScope& scope, ReportTable& table, bool with_profit) {
  table.title = scope.t(with_profit ? "reports.profit" : "reports.product_performance");
  table.columns = {report_column(scope.t("catalog.product"), "name", "text", 6),
                   report_column(scope.t("catalog.sku"), "sku", "text", 2),
                   report_column(scope.t("reports.units_sold"), "quantity", "qty", 2),
                   report_column(scope.t("reports.revenue"), "revenue", "money", 3)};
  // The profit report adds its two columns only when with_profit is set; the statement and the cap
  // are the same as for the products report.
  if (with_profit) {
    table.columns.push_back(report_column(scope.t("reports.gross_profit"), "profit", "money", 3));
    table.columns.push_back(report_column(scope.t("reports.margin"), "margin", "percent", 2));
  }
  auto result = run_limited(scope, kProductPerformance, kProductLimit);
  std::size_t listed = listed_rows(scope, table, result.size(), kProductLimit);
  // The profit is net of tax, so its margin is over the revenue net of tax
  // too; the revenue column still shows what the customers paid.
  std::int64_t net_revenue_total = 0;
  for (std::size_t i = 0; i < listed; ++i) {
    const auto row = result[static_cast<pqxx::result::size_type>(i)];
    json out = json::object();
    out["name"] = cell_text(row, "name");
    out["sku"] = cell_text(row, "sku");
    out["quantity"] = cell_qty(row, "quantity");
    out["revenue"] = cell_money(row, "revenue");
    if (with_profit) {
      out["profit"] = cell_money(row, "profit");
      // Each row's margin is its profit over its own revenue net of tax.
      std::int64_t net_revenue = cell_money(row, "net_revenue").get<std::int64_t>();
      net_revenue_total += net_revenue;
      out["margin"] = margin_percent(out["profit"].get<std::int64_t>(), net_revenue);
    }
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  totals["quantity"] = sum_column(table.rows, "quantity");
  totals["revenue"] = sum_column(table.rows, "revenue");
  if (with_profit) {
    totals["profit"] = sum_column(table.rows, "profit");
    // The total margin is the summed profit over the summed net revenue of the listed rows, not an
    // average of the row margins. For example, 10 over 100 and 30 over 100 give 40 over 200, which
    // is 20%.
    totals["margin"] = margin_percent(totals["profit"].get<std::int64_t>(), net_revenue_total);
  }
  table.totals = std::move(totals);
}

void sales_by_category(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.categories");
  table.columns = {report_column(scope.t("catalog.category"), "name", "text", 6),
                   report_column(scope.t("reports.units_sold"), "quantity", "qty", 2),
                   report_column(scope.t("reports.revenue"), "revenue", "money", 3)};
  auto result = run_limited(scope, kSalesByCategory, kCategoryLimit);
  // Categories are cut at 100 rows, with one more asked so that a cut shows.
  std::size_t listed = listed_rows(scope, table, result.size(), kCategoryLimit);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto row = result[static_cast<pqxx::result::size_type>(i)];
    json out = json::object();
    out["name"] = cell_text(row, "name");
    out["quantity"] = cell_qty(row, "quantity");
    out["revenue"] = cell_money(row, "revenue");
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  // Only revenue gets a total here.
  totals["revenue"] = sum_column(table.rows, "revenue");
  table.totals = std::move(totals);
}

void sales_by_cashier(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.cashiers");
  table.columns = {report_column(scope.t("sales.cashier"), "name", "text", 5),
                   report_column(scope.t("reports.sales_count"), "sales_count", "int", 2),
                   report_column(scope.t("reports.average_ticket"), "average_ticket", "money", 3),
                   report_column(scope.t("reports.revenue"), "total", "money", 3)};
  // The whole result is listed, with no cap and no cut note.
  for (const auto& row : run(scope, kSalesByCashier)) {
    json out = json::object();
    out["name"] = cell_text(row, "name");
    out["sales_count"] = cell_int(row, "sales_count");
    out["average_ticket"] = cell_money(row, "average_ticket");
    out["total"] = cell_money(row, "total");
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  totals["total"] = sum_column(table.rows, "total");
  table.totals = std::move(totals);
}

void sales_by_payment_method(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.payment_methods");
  table.columns = {report_column(scope.t("sales.payment_method"), "label", "text", 5),
                   report_column(scope.t("reports.documents"), "payments_count", "int", 2),
                   report_column(scope.t("common.total"), "total", "money", 3)};
  // The note tells readers that credit counts only what is still owed, as the statement counts it.
  table.meta.emplace_back(scope.t("reports.note"), scope.t("reports.credit_still_owed"));
  for (const auto& row : run(scope, kSalesByPaymentMethod)) {
    json out = json::object();
    out["label"] = cell_text(row, "label");
    out["payments_count"] = cell_int(row, "payments_count");
    out["total"] = cell_money(row, "total");
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  totals["total"] = sum_column(table.rows, "total");
  table.totals = std::move(totals);
}

}  // namespace kv::reports
