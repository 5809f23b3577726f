// The reports that are not built on the sales filter: stock valuation and
// ledger of the session's store, the product list, customers and what they
// still owe.
#include "reports/branches.hpp"
#include "reports/statements.hpp"
#include "services/product_search.hpp"
#include "services/receivables.hpp"

namespace kv::reports {

namespace {

// The lists of one row per product go in name order and may start after a
// given product, so a long list is read in parts.
#define KV_STOCK_IN_STORE " LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $1"
// $2 is the business in both statements that use it. So kInventoryValues takes the same first two
// parameters (store, business) as the listing, and valuation_totals can pass it the same two
// values.
#define KV_VALUED_PRODUCTS " WHERE p.organization_id = $2 AND p.is_active AND p.track_stock"
// A product with no stock row in the store joins to NULL, and COALESCE counts it as 0 units. Its
// values are then 0 rather than NULL. For example, 3 units at a cost of 2.50 give a cost_value of
// 7.50.
#define KV_VALUES " COALESCE(st.quantity,0)*p.cost AS cost_value, COALESCE(st.quantity,0)*p.price AS retail_value"
// Parameters: $1 store, $2 business, $3 the row cap, and $4/$5 the name and id to start after. An
// empty cap reaches LIMIT as NULL, which PostgreSQL takes as no limit. Sorting by name and then id
// gives each product one place even when names repeat.
constexpr const char* kInventoryValuation =
    "SELECT p.id, p.name, p.sku, p.cost, COALESCE(c.name,'\u2014') AS category, COALESCE(st.quantity,0) AS quantity,"
    KV_VALUES " FROM pos.products p" KV_STOCK_IN_STORE " LEFT JOIN pos.categories c ON c.id = p.category_id"
    KV_VALUED_PRODUCTS " AND " KV_AFTER_PRODUCT("$4", "$5") " ORDER BY p.name, p.id LIMIT $3::bigint";
// The whole list's values, for the totals of an answer that lists a part of it.
constexpr const char* kInventoryValues = "SELECT" KV_VALUES " FROM pos.products p" KV_STOCK_IN_STORE KV_VALUED_PRODUCTS;
#undef KV_STOCK_IN_STORE
#undef KV_VALUED_PRODUCTS
#undef KV_VALUES

// The statement reads one row more than this (2001). The extra row shows whether the limit cut the
// list.
constexpr std::size_t kMovementLimit = 2000;
// Parameters: $1 business, $2 store, $3/$4 first and last local day, $5 the rows to read. Newest
// first, so a cut list keeps the latest movements.
constexpr const char* kStockMovements =
    "SELECT m.created_at, m.kind, m.quantity, m.balance_after, m.note, p.name AS product_name, u.name AS user_name"
    " FROM inv.movements m JOIN pos.products p ON p.id = m.product_id LEFT JOIN core.users u ON u.id = m.user_id"
    " WHERE m.organization_id = $1 AND m.store_id = $2"
    " AND " KV_LOCAL_DAYS("m.created_at", "$3", "$4")
    " ORDER BY m.created_at DESC LIMIT $5";

// Unlike the valuation, inactive products are kept, so each row carries its status. Parameters: $1
// business, $2 row cap (NULL: every row), $3/$4 the name and id to start after.
constexpr const char* kProductCatalogue =
    "SELECT p.id, p.name, p.sku, p.barcode, p.cost, p.price, p.is_active, COALESCE(c.name,'\u2014') AS category"
    " FROM pos.products p LEFT JOIN pos.categories c ON c.id = p.category_id"
    " WHERE p.organization_id = $1 AND " KV_AFTER_PRODUCT("$3", "$4") " ORDER BY p.name, p.id LIMIT $2::bigint";

// Read as 501 rows, one more than are listed, so a cut can be told apart from a list of exactly
// 500.
constexpr std::size_t kCustomerLimit = 500;
// The period and status tests sit in the LEFT JOIN's ON clause, not in WHERE. A customer with no
// sale in the period still appears, with count 0 and total 0. Moved to WHERE, such customers would
// drop out.
constexpr const char* kCustomerSales =
    "SELECT c.name, c.doc_number, c.phone, c.balance, count(s.id) AS sales_count, COALESCE(SUM(s.total),0) AS total"
    " FROM pos.customers c LEFT JOIN pos.sales s ON s.customer_id = c.id AND s.status = 'COMPLETED'"
    // The business named, so the period is read from the sales' date index
    // (business, date) alone, not along the whole history's dates.
    " AND s.organization_id = $1 AND " KV_LOCAL_DAYS("s.sold_at", "$2", "$3")
    " WHERE c.organization_id = $1 GROUP BY c.id ORDER BY total DESC, c.name LIMIT $4";

// D90, and any value outside the four named ones, falls through to the 90-day key.
const char* aging_key(AgeBucket bucket) {
  switch (bucket) {
    case AgeBucket::Current:
      return "customers.aging_current";
    case AgeBucket::D30:
      return "customers.aging_30";
    case AgeBucket::D60:
      return "customers.aging_60";
    case AgeBucket::D90:
      break;
  }
  return "customers.aging_90";
}

// "dd/mm/yyyy" of a local "dd/mm/yyyy hh:mm".
std::string date_part(const std::string& local_time) { return local_time.substr(0, local_time.find(' ')); }

// By report key, for report_statement().
constexpr ReportStatement kStockStatements[] = {{"inventory", kInventoryValuation}, {"movements", kStockMovements},
                                                {"catalog", kProductCatalogue},     {"customers", kCustomerSales}};

}  // namespace

// Initialized from a constexpr array with static storage, so the span is filled before any dynamic
// initialization reads it and stays valid for the whole run.
const std::span<const ReportStatement> kStockReportStatements = kStockStatements;

namespace {

// The whole list's totals, each row's value rounded as its cell is: summed
// from the rows when they are all here, read when asked alone, and none in a
// part whose totals follow or came before.
std::optional<json> valuation_totals(const ReportScope& scope, const ReportTable& table, bool costs) {
  // figures() is given the count of rows listed. Follow means another part carries the totals.
  // Read means the whole list must be queried. Any other value means the listed rows are the whole
  // list.
  const auto figures = scope.figures(table.rows.size());
  if (figures == RowsAhead::Figures::Follow) return std::nullopt;
  std::int64_t cost_value = 0, retail_value = 0;
  // Each row is rounded to cents by cell_money before it is added. The total therefore equals the
  // sum of the cells a full listing would show, not a database SUM rounded once.
  if (figures == RowsAhead::Figures::Read) {
    for (const auto& row : scope.tx.exec_params(kInventoryValues, scope.session.store_id, scope.session.org_id)) {
      cost_value += cell_money(row, "cost_value").get<std::int64_t>();
      retail_value += cell_money(row, "retail_value").get<std::int64_t>();
    }
  } else {
    // All rows are here, so their cents are added up without querying again.
    cost_value = sum_column(table.rows, "cost_value");
    retail_value = sum_column(table.rows, "retail_value");
  }
  json totals = totals_start(scope, table);
  // cost_value is left out without the cost permission, matching the columns that
  // inventory_valuation built.
  if (costs) totals["cost_value"] = cost_value;
  totals["retail_value"] = retail_value;
  return totals;
}

// The customers who owe: the whole list, or its first rows (a part after a
// row) read at the cost of the rows listed.
std::vector<ReceivableRow> owed_rows(const ReportScope& scope) {
  // No cap means the whole list from receivables(). A cap reads only the next rows through
  // receivables_ahead.
  const auto cap = scope.row_cap();
  if (!cap) return receivables(scope.tx, scope.session.org_id).rows;
  // A part starts after a row only when both its time and its id are given. If either is missing,
  // the list starts from the top.
  const auto after = scope.after_at && scope.after_id ? std::optional(ReceivableAfter{*scope.after_at, *scope.after_id})
                                                      : std::nullopt;
  return receivables_ahead(scope.tx, scope.session.org_id, after, *cap);
}

// The whole list's total owed, as the valuation's: summed from the rows when
// they are all here, read when asked alone, none in a part whose total follows.
std::optional<json> owed_totals(const ReportScope& scope, const ReportTable& table) {
  // Same three cases as valuation_totals. Here the Read case takes the total that receivables()
  // works out for the whole business.
  const auto figures = scope.figures(table.rows.size());
  if (figures == RowsAhead::Figures::Follow) return std::nullopt;
  json totals = totals_start(scope, table);
  totals["due_total"] = figures == RowsAhead::Figures::Read ? receivables(scope.tx, scope.session.org_id).total
                                                            : sum_column(table.rows, "due_total");
  return totals;
}

}  // namespace

// Cost figures are shown only to those who may see costs.
void inventory_valuation(const ReportScope& scope, ReportTable& table) {
  // One check decides both whether the cost columns exist and whether their cells and totals are
  // filled, so columns and rows always agree.
  const bool costs = scope.session.has_permission("org.products.cost.view");
  table.title = scope.t("reports.inventory_valuation");
  table.landscape = true;
  table.meta = {scope.store_line(false)};  // always the session's store
  table.columns = {report_column(scope.t("catalog.product"), "name", "text", 6),
                   report_column(scope.t("catalog.sku"), "sku", "text", 2),
                   report_column(scope.t("catalog.category"), "category", "text", 3),
                   report_column(scope.t("catalog.stock"), "quantity", "qty", 2)};
  if (costs) {
    table.columns.push_back(report_column(scope.t("catalog.cost"), "cost", "money", 2));
    table.columns.push_back(report_column(scope.t("inventory.value_cost"), "cost_value", "money", 3));
  }
  table.columns.push_back(report_column(scope.t("inventory.value_retail"), "retail_value", "money", 3));
  // The arguments follow the statement's $1..$5 order: store, business, cap, name to start after,
  // id to start after.
  for (const auto& row : scope.tx.exec_params(kInventoryValuation, scope.session.store_id, scope.session.org_id,
                                                  scope.row_cap(), scope.after_name, scope.after_id.value_or(0))) {
    json out = json::object();
    // id is not a column. Together with name, it is the pair a following part can be asked to
    // start after.
    out["id"] = row["id"].as<std::int64_t>();
    out["name"] = cell_text(row, "name");
    out["sku"] = cell_text(row, "sku");
    out["category"] = cell_text(row, "category");
    out["quantity"] = cell_qty(row, "quantity");
    if (costs) {
      out["cost"] = cell_money(row, "cost");
      out["cost_value"] = cell_money(row, "cost_value");
    }
    out["retail_value"] = cell_money(row, "retail_value");
    table.rows.push_back(std::move(out));
  }
  // Set after the rows are in, because figures() needs their count.
  table.totals = valuation_totals(scope, table, costs);
}

void stock_movements(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.movements");
  table.landscape = true;
  table.meta = {scope.period_line(), scope.store_line(false)};  // always the session's store
  table.columns = {report_column(scope.t("common.date"), "created_at", "date", 3),
                   report_column(scope.t("catalog.product"), "product_name", "text", 6),
                   report_column(scope.t("common.status"), "kind", "text", 2),
                   report_column(scope.t("inventory.quantity"), "quantity", "qty", 2),
                   report_column(scope.t("inventory.balance_after"), "balance_after", "qty", 2),
                   report_column(scope.t("settings.actor"), "user_name", "text", 3),
                   report_column(scope.t("inventory.reason"), "note", "text", 4)};
  // Reads kMovementLimit + 1 rows. listed_rows gets both the count read and the limit, and returns
  // how many of them to list.
  auto result = scope.tx.exec_params(kStockMovements, scope.session.org_id, scope.session.store_id, scope.first,
                                     scope.last, kMovementLimit + 1);
  std::size_t listed = listed_rows(scope, table, result.size(), kMovementLimit);
  for (std::size_t i = 0; i < listed; ++i) {
    // pqxx indexes results with its own size_type, hence the cast of the loop counter.
    const auto row = result[static_cast<pqxx::result::size_type>(i)];
    json out = json::object();
    out["created_at"] = cell_datetime(row, "created_at");
    out["product_name"] = cell_text(row, "product_name");
    // The raw kind is looked up as a translation key: a kind X reads the text under
    // inventory.kinds.X.
    out["kind"] = scope.t(std::string("inventory.kinds.") + row["kind"].c_str());
    out["quantity"] = cell_qty(row, "quantity");
    out["balance_after"] = cell_qty(row, "balance_after");
    out["user_name"] = cell_text(row, "user_name");
    out["note"] = cell_text(row, "note");
    table.rows.push_back(std::move(out));
  }
}

void product_catalogue(const ReportScope& scope, ReportTable& table) {
  const bool costs = scope.session.has_permission("org.products.cost.view");
  table.title = scope.t("reports.catalog");
  table.landscape = true;
  // Emptied, so any meta lines already in the table are dropped. The catalogue names no period and
  // no store.
  table.meta.clear();
  table.columns = {report_column(scope.t("catalog.product"), "name", "text", 6),
                   report_column(scope.t("catalog.sku"), "sku", "text", 2),
                   report_column(scope.t("catalog.barcode"), "barcode", "text", 3),
                   report_column(scope.t("catalog.category"), "category", "text", 3)};
  if (costs) table.columns.push_back(report_column(scope.t("catalog.cost"), "cost", "money", 2));
  table.columns.push_back(report_column(scope.t("catalog.price"), "price", "money", 2));
  table.columns.push_back(report_column(scope.t("common.status"), "status", "text", 2));
  // Both labels are translated once, before the loop, instead of once for every row.
  const std::string active = scope.t("common.active"), inactive = scope.t("common.inactive");
  // No totals are set for the catalogue, so the table keeps whatever totals it already had.
  for (const auto& row :
       scope.tx.exec_params(kProductCatalogue, scope.session.org_id, scope.row_cap(), scope.after_name,
                            scope.after_id.value_or(0))) {
    json out = json::object();
    out["id"] = row["id"].as<std::int64_t>();
    out["name"] = cell_text(row, "name");
    out["sku"] = cell_text(row, "sku");
    out["barcode"] = cell_text(row, "barcode");
    out["category"] = cell_text(row, "category");
    if (costs) out["cost"] = cell_money(row, "cost");
    out["price"] = cell_money(row, "price");
    out["status"] = row["is_active"].as<bool>() ? active : inactive;
    table.rows.push_back(std::move(out));
  }
}

void customer_sales(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.customers");
  table.meta = {scope.period_line()};
  table.columns = {report_column(scope.t("customers.name"), "name", "text", 5),
                   report_column(scope.t("customers.doc_number"), "doc_number", "text", 3),
                   report_column(scope.t("customers.phone"), "phone", "text", 3),
                   report_column(scope.t("reports.sales_count"), "sales_count", "int", 2),
                   report_column(scope.t("customers.total_purchases"), "total", "money", 3),
                   report_column(scope.t("customers.balance"), "balance", "money", 3)};
  // Parameters: $1 business, $2/$3 first and last local day, $4 the 501 rows to read.
  auto result = scope.tx.exec_params(kCustomerSales, scope.session.org_id, scope.first, scope.last, kCustomerLimit + 1);
  std::size_t listed = listed_rows(scope, table, result.size(), kCustomerLimit);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto row = result[static_cast<pqxx::result::size_type>(i)];
    json out = json::object();
    out["name"] = cell_text(row, "name");
    out["doc_number"] = cell_text(row, "doc_number");
    out["phone"] = cell_text(row, "phone");
    out["sales_count"] = cell_int(row, "sales_count");
    out["total"] = cell_money(row, "total");
    out["balance"] = cell_money(row, "balance");
    table.rows.push_back(std::move(out));
  }
  // Summed over the listed rows only. When the limit cut the list, these totals leave out the
  // customers beyond it.
  json totals = totals_start(scope, table);
  totals["total"] = sum_column(table.rows, "total");
  totals["balance"] = sum_column(table.rows, "balance");
  table.totals = std::move(totals);
}

void receivables_aging(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("customers.receivables");
  table.subtitle = scope.t("customers.applied_oldest_first");
  table.landscape = true;
  // The one meta line is today's date. The period the table was given is not shown.
  table.meta = {{scope.t("common.date"), display_date(scope.today)}};
  table.columns = {report_column(scope.t("customers.name"), "name", "text", 6),
                   report_column(scope.t("customers.doc_number"), "doc_number", "text", 3),
                   report_column(scope.t("customers.phone"), "phone", "text", 3),
                   report_column(scope.t("customers.open_sales"), "open_sales", "int", 2),
                   report_column(scope.t("customers.oldest"), "oldest_sale", "date", 3),
                   report_column(scope.t("customers.aging"), "aging", "text", 3),
                   report_column(scope.t("customers.credit_limit"), "credit_limit", "money", 3),
                   report_column(scope.t("customers.outstanding"), "due_total", "money", 4)};
  for (const auto& row : owed_rows(scope)) {
    json out = json::object();
    // Not columns: where the list goes on after this row.
    out["id"] = row.id;
    // oldest_at and id form the ReceivableAfter pair that owed_rows sends back to continue the
    // list after this row.
    out["oldest_at"] = row.oldest_at;
    out["name"] = row.name;
    // doc_number and phone may be absent; they are written as JSON null rather than an empty text.
    out["doc_number"] = json_or_null(row.doc_number);
    out["phone"] = json_or_null(row.phone);
    out["open_sales"] = row.open_sales;
    // Keeps the text before the first space. A value with no space comes back whole, since find
    // gives npos and substr then takes everything.
    out["oldest_sale"] = date_part(row.oldest_sale);
    // age_bucket turns the oldest open sale's age in days into one of the four buckets, and
    // aging_key picks its label.
    out["aging"] = scope.t(aging_key(age_bucket(row.oldest_days)));
    out["credit_limit"] = row.credit_limit;
    out["due_total"] = row.due_total;
    table.rows.push_back(std::move(out));
  }
  table.totals = owed_totals(scope, table);
}

}  // namespace kv::reports
