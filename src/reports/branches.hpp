#pragma once
// What one report branch gets from the engine, and the branches themselves
// (sales_reports.cpp, stock_reports.cpp, tax_reports.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/result>
#include <pqxx/transaction_base>

#include "db/pqxx_optional.hpp"
#include "db/shop_time.hpp"
#include "money/money.hpp"
#include "reports/period.hpp"
#include "reports/table.hpp"
#include "state/app_state.hpp"

// `column` within the local days `first`..`last` (SQL parameters such as
// "$2"), Santo Domingo midnight to midnight, written as a range of the
// timestamp itself so its indexes serve the filter.
#define KV_LOCAL_DAYS(column, first, last)                                            \
  column " >= (" first "::date::timestamp" KV_AT_SHOP_TIME ") AND " \
  column " < ((" last "::date + 1)::timestamp" KV_AT_SHOP_TIME ")"

// The sales of a period and store scope: $1 business, $2..$3 first and last
// local day, $4 store or NULL (every store). Any status; the filter below
// keeps the completed ones, as every sales figure does.
#define KV_SALES_PERIOD \
  "s.organization_id = $1 AND " KV_LOCAL_DAYS("s.sold_at", "$2", "$3") " AND ($4::bigint IS NULL OR s.store_id = $4)"
#define KV_SALES_PERIOD_FILTER KV_SALES_PERIOD " AND s.status = 'COMPLETED'"

// The lines `si` of the sales `s` (found by their date), read sale by sale
// through the lines' sale index: the fence (OFFSET 0) keeps the planner from
// reading every line of the history to keep the period's, so a week's report
// costs what the week holds, however long the history.
#define KV_PERIOD_LINES " CROSS JOIN LATERAL (SELECT * FROM pos.sale_items si WHERE si.sale_id = s.id OFFSET 0) si"

// The period's completed lines `si` (the columns the reports of products
// sum), sorted by `order`: grouped by product they are summed one product
// after another. Hashed, a month of tens of thousands of products held every
// product's running sums at once (50 MB) and took three times as long.
#define KV_PERIOD_LINES_SORTED(order)                                                                     \
  "(SELECT si.product_id, si.name, si.sku, si.quantity, si.line_total, si.tax_amount, si.unit_cost"       \
  " FROM pos.sales s" KV_PERIOD_LINES " WHERE " KV_SALES_PERIOD_FILTER " ORDER BY " order ") si"
// By product and the name and SKU each line was sold under (a list of products).
#define KV_PERIOD_LINES_BY_PRODUCT KV_PERIOD_LINES_SORTED("si.product_id, si.name, si.sku")
// By product alone, where only the product's sums are kept: sorting a year's
// million names in the shop's collation doubled the categories report.
#define KV_PERIOD_LINES_BY_PRODUCT_ID KV_PERIOD_LINES_SORTED("si.product_id")

namespace kv::reports {

struct ReportScope {
  const Session& session;
  pqxx::transaction_base& tx;
  std::string first;                    // "YYYY-MM-DD"
  std::string last;
  std::optional<std::int64_t> store_id;  // the sales reports' store filter; none = every store
  Day today;
  // The long lists' first rows asked (read with one more, to tell that more
  // are left); none: every row.
  RowsAhead ahead;
  // Where such a list goes on: the row before's product name and id (a list
  // of products), its sale id (the 607), or its oldest open sale's instant
  // and customer id (the customers who owe); none: from its start.
  std::optional<std::string> after_name;
  std::optional<std::int64_t> after_id;
  std::optional<std::int64_t> after_at;

  // A part after the first of a list read in parts: its totals are the first part's.
  bool goes_on() const { return after_name || after_id || after_at; }
  // The rows a long list's statement reads (none: every row).
  std::optional<std::int64_t> row_cap() const { return ahead.read_limit(); }
  // The whole list's totals in an answer that read `found` rows: none in a
  // part after the first, else as a list read in parts carries them.
  RowsAhead::Figures figures(std::size_t found) const {
    return goes_on() ? RowsAhead::Figures::Follow : ahead.figures(found);
  }
  const std::string& lang() const { return session.locale; }
  std::string t(std::string_view key) const;
  // The line naming the store scope a report actually read.
  std::pair<std::string, std::string> store_line(bool every_store) const;
  std::pair<std::string, std::string> period_line() const;
};

// Starts the totals object: the word for total under the first column's key.
json totals_start(const ReportScope& scope, const ReportTable& table);
// Statements ask for one row more than a list shows, so a cut is seen:
// the rows to list of `fetched`, and when it was cut the table says so (a
// flag and a meta line: the totals then add up the listed rows only).
std::size_t listed_rows(const ReportScope& scope, ReportTable& table, std::size_t fetched, std::size_t limit);

void sales_summary(const ReportScope& scope, ReportTable& table);
void sales_detail(const ReportScope& scope, ReportTable& table);
void product_performance(const ReportScope& scope, ReportTable& table, bool with_profit);
void sales_by_category(const ReportScope& scope, ReportTable& table);
void sales_by_cashier(const ReportScope& scope, ReportTable& table);
void sales_by_payment_method(const ReportScope& scope, ReportTable& table);

void inventory_valuation(const ReportScope& scope, ReportTable& table);
void stock_movements(const ReportScope& scope, ReportTable& table);
void product_catalogue(const ReportScope& scope, ReportTable& table);
void customer_sales(const ReportScope& scope, ReportTable& table);
void receivables_aging(const ReportScope& scope, ReportTable& table);

void tax_summary(const ReportScope& scope, ReportTable& table);
void fiscal_607(const ReportScope& scope, ReportTable& table);

}  // namespace kv::reports
