#include "reports/engine.hpp"

#include <pqxx/transaction>

#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "reports/branches.hpp"
#include "reports/statements.hpp"
#include "services/business_settings.hpp"

namespace kv::reports {

namespace {

using Branch = void (*)(const ReportScope&, ReportTable&);

void profit_report(const ReportScope& scope, ReportTable& table) { product_performance(scope, table, true); }
void products_report(const ReportScope& scope, ReportTable& table) { product_performance(scope, table, false); }

// Who sees a report in the catalogue; only the profit right also guards running it.
enum class Listed { Always, WithProfitRight, WhenFiscal };
// The long lists can answer their first rows alone, ahead of the whole
// table, and go on after a row: those of one row per product after a product
// in name order, the 607 after a sale in time order, the customers who owe
// after a customer in the order of their oldest open sale. Every other
// report is a summary or a capped list, whose statement costs the same
// whatever is kept, and answers whole.
enum class Ahead { Whole, AfterProduct, AfterSale, AfterDebt };

struct KnownReport {
  const char* key;
  const char* icon;
  const char* label;
  const char* group;
  Branch run;
  Listed listed = Listed::Always;
  Ahead ahead = Ahead::Whole;
};

// In catalogue order.
constexpr KnownReport kReports[] = {
    {"sales", "bi-graph-up", "reports.sales_summary", "reports.sales", sales_summary},
    {"sales-detail", "bi-list-ul", "reports.sales_detail", "reports.sales", sales_detail},
    {"products", "bi-box-seam", "reports.product_performance", "reports.sales", products_report},
    {"categories", "bi-tags", "reports.categories", "reports.sales", sales_by_category},
    {"cashiers", "bi-person-badge", "reports.cashiers", "reports.sales", sales_by_cashier},
    {"payment-methods", "bi-credit-card", "reports.payment_methods", "reports.sales", sales_by_payment_method},
    {"inventory", "bi-boxes", "reports.inventory_valuation", "reports.inventory", inventory_valuation, Listed::Always,
     Ahead::AfterProduct},
    {"movements", "bi-clock-history", "reports.movements", "reports.inventory", stock_movements},
    {"catalog", "bi-journal-text", "reports.catalog", "reports.inventory", product_catalogue, Listed::Always,
     Ahead::AfterProduct},
    {"customers", "bi-people", "reports.customers", "reports.customers", customer_sales},
    {"receivables", "bi-cash-stack", "customers.receivables", "reports.customers", receivables_aging, Listed::Always,
     Ahead::AfterDebt},
    {"tax", "bi-percent", "reports.tax", "reports.tax", tax_summary},
    {"profit", "bi-cash-coin", "reports.profit", "reports.sales", profit_report, Listed::WithProfitRight},
    {"fiscal-607", "bi-file-earmark-ruled", "reports.fiscal_607", "reports.tax", fiscal_607, Listed::WhenFiscal,
     Ahead::AfterSale},
};

constexpr const char* kProfitRight = "org.reports.profit";

bool listed_for(const Session& session, const KnownReport& report) {
  switch (report.listed) {
    case Listed::Always: return true;
    case Listed::WithProfitRight: return session.has_permission(kProfitRight);
    case Listed::WhenFiscal: return read_business_settings(session.settings).fiscal_enabled;
  }
  return false;
}

// A first-rows answer: the rows beyond `first` go. Its totals, when it has
// any, are the whole list's (see ReportScope::figures).
void keep_first_rows(ReportTable& table, const RowsAhead& ahead) {
  table.more = ahead.more(table.rows.size());
  table.rows.erase(table.rows.begin() + static_cast<std::ptrdiff_t>(ahead.kept(table.rows.size())), table.rows.end());
}

// Whether a part is asked after a row, as the report's list keys its rows.
bool goes_on(const KnownReport& report, const ReportRequest& request) {
  switch (report.ahead) {
    case Ahead::Whole: return false;
    case Ahead::AfterProduct: return request.after_name.has_value();
    case Ahead::AfterSale: return request.after_id.has_value();
    case Ahead::AfterDebt: return request.after_at && request.after_id;
  }
  return false;
}

const KnownReport* find_report(std::string_view key) {
  for (const auto& report : kReports)
    if (key == report.key) return &report;
  return nullptr;
}

}  // namespace

std::vector<ReportCatalogueEntry> report_catalogue(const Session& session) {
  std::vector<ReportCatalogueEntry> out;
  for (const auto& report : kReports)
    if (listed_for(session, report))
      out.push_back({report.key, report.icon, i18n::t(session.locale, report.label),
                     i18n::t(session.locale, report.group)});
  return out;
}

Result<ReportTable> run_report_on(db::Connection& conn, const Session& session, const ReportRequest& request,
                                  Day today) {
  ReportTable table;
  table.key = request.key;
  table.preset = request.preset.value_or("month");
  auto [first, last] = preset_range(table.preset, request.from, request.to, today);
  table.from = iso_date(first);
  table.to = iso_date(last);
  bool every_store = request.all_stores.value_or(false);

  const KnownReport* report = find_report(request.key);
  if (!report) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
  if (report->listed == Listed::WithProfitRight && !session.has_permission(kProfitRight))
    return std::unexpected(i18n::user_error(session.locale, "common.forbidden"));
  // A customer who owes is known by both halves of their row's key: one alone names no row.
  if (report->ahead == Ahead::AfterDebt && request.after_at.has_value() != request.after_id.has_value())
    return std::unexpected(i18n::user_error(session.locale, "validation.required"));
  const RowsAhead ahead = rows_ahead(report->ahead != Ahead::Whole ? request.first : std::nullopt);
  if (request.first) table.more = false;

  return with_pg([&]() -> Result<ReportTable> {
    pqxx::read_transaction tx(conn);
    // A report is one short aggregate: compiling it to machine code costs
    // more than it saves (a year's tax summary ran three times slower), and
    // a year of sales hashed for the join needs ~10 MB, which the default
    // work_mem would spill to disk (the year's profit report ran 2.5× slower).
    tx.exec0("SET LOCAL jit = off");
    tx.exec0("SET LOCAL work_mem = '32MB'");
    // Where a list read in parts goes on, for the lists that are.
    const bool after = ahead.first && goes_on(*report, request);
    ReportScope scope{session,
                      tx,
                      table.from,
                      table.to,
                      every_store ? std::nullopt : std::optional<std::int64_t>(session.store_id),
                      today,
                      ahead,
                      after ? request.after_name : std::nullopt,
                      after ? request.after_id : std::nullopt,
                      after ? request.after_at : std::nullopt};
    table.meta = {scope.period_line(), scope.store_line(every_store)};
    report->run(scope, table);
    if (ahead.first) keep_first_rows(table, ahead);
    // The table lives outside this lambda: moved, or every row is copied.
    return std::move(table);
  });
}

Result<ReportTable> run_report(db::Pool& pool, const Session& session, const ReportRequest& request) {
  auto conn = db::db_conn(pool, db::RequestContext::of(session));
  if (!conn) return std::unexpected(conn.error());
  return run_report_on(conn->get(), session, request, business_today());
}

const char* report_statement(std::string_view key) {
  for (auto statements : {kSalesReportStatements, kStockReportStatements, kTaxReportStatements})
    for (const auto& statement : statements)
      if (statement.key == key) return statement.sql;
  return nullptr;
}

// ---- what the branches share ----------------------------------------------

std::string ReportScope::t(std::string_view key) const { return i18n::t(lang(), key); }

std::pair<std::string, std::string> ReportScope::period_line() const {
  return {t("reports.period"), display_date(first) + " \u2014 " + display_date(last)};
}

std::pair<std::string, std::string> ReportScope::store_line(bool every_store) const {
  return {t("common.store"), every_store ? t("reports.all_stores") : session.store_name};
}

json totals_start(const ReportScope& scope, const ReportTable& table) {
  json totals = json::object();
  totals[table.columns.front().key] = scope.t("common.total");
  return totals;
}

std::size_t listed_rows(const ReportScope& scope, ReportTable& table, std::size_t fetched, std::size_t limit) {
  if (fetched <= limit) return fetched;
  table.truncated = true;
  table.meta.emplace_back(scope.t("reports.note"),
                          i18n::t_with(scope.lang(), "reports.rows_limited", {{"n", std::to_string(limit)}}));
  return limit;
}

}  // namespace kv::reports
