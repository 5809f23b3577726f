#include "reports/engine.hpp"

#include <pqxx/transaction>

#include "i18n/catalogues.hpp"
#include "reports/branches.hpp"

namespace kv::reports {

namespace {

struct CatalogueRow {
  const char* key;
  const char* icon;
  const char* label;
  const char* group;
};

constexpr CatalogueRow kAlwaysListed[] = {
    {"sales", "bi-graph-up", "reports.sales_summary", "reports.sales"},
    {"sales-detail", "bi-list-ul", "reports.sales_detail", "reports.sales"},
    {"products", "bi-box-seam", "reports.product_performance", "reports.sales"},
    {"categories", "bi-tags", "reports.categories", "reports.sales"},
    {"cashiers", "bi-person-badge", "reports.cashiers", "reports.sales"},
    {"payment-methods", "bi-credit-card", "reports.payment_methods", "reports.sales"},
    {"inventory", "bi-boxes", "reports.inventory_valuation", "reports.inventory"},
    {"movements", "bi-clock-history", "reports.movements", "reports.inventory"},
    {"catalog", "bi-journal-text", "reports.catalog", "reports.inventory"},
    {"customers", "bi-people", "reports.customers", "reports.customers"},
    {"receivables", "bi-cash-stack", "customers.receivables", "reports.customers"},
    {"tax", "bi-percent", "reports.tax", "reports.tax"},
};
constexpr CatalogueRow kProfit = {"profit", "bi-cash-coin", "reports.profit", "reports.sales"};
constexpr CatalogueRow kFiscal607 = {"fiscal-607", "bi-file-earmark-ruled", "reports.fiscal_607", "reports.tax"};

ReportCatalogueEntry entry(const Session& session, const CatalogueRow& row) {
  return {row.key, row.icon, i18n::t(session.locale, row.label), i18n::t(session.locale, row.group)};
}

// Only the JSON boolean true turns the fiscal list on.
bool fiscal_enabled(const json& settings) {
  if (!settings.is_object()) return false;
  auto found = settings.find("fiscal_enabled");
  return found != settings.end() && found->is_boolean() && found->get<bool>();
}

using Branch = void (*)(const ReportScope&, ReportTable&);

void profit_report(const ReportScope& scope, ReportTable& table) { product_performance(scope, table, true); }
void products_report(const ReportScope& scope, ReportTable& table) { product_performance(scope, table, false); }

struct KnownReport {
  const char* key;
  Branch run;
};

constexpr KnownReport kReports[] = {
    {"sales", sales_summary},
    {"sales-detail", sales_detail},
    {"products", products_report},
    {"categories", sales_by_category},
    {"cashiers", sales_by_cashier},
    {"payment-methods", sales_by_payment_method},
    {"profit", profit_report},
    {"inventory", inventory_valuation},
    {"movements", stock_movements},
    {"catalog", product_catalogue},
    {"customers", customer_sales},
    {"receivables", receivables_aging},
    {"tax", tax_summary},
    {"fiscal-607", fiscal_607},
};

Branch find_branch(std::string_view key) {
  for (const auto& report : kReports)
    if (key == report.key) return report.run;
  return nullptr;
}

}  // namespace

std::vector<ReportCatalogueEntry> report_catalogue(const Session& session) {
  std::vector<ReportCatalogueEntry> out;
  for (const auto& row : kAlwaysListed) out.push_back(entry(session, row));
  if (session.has_permission("org.reports.profit")) out.push_back(entry(session, kProfit));
  if (fiscal_enabled(session.settings)) out.push_back(entry(session, kFiscal607));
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

  Branch branch = find_branch(request.key);
  if (!branch) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
  if (request.key == "profit" && !session.has_permission("org.reports.profit"))
    return std::unexpected(i18n::user_error(session.locale, "common.forbidden"));

  return with_pg([&]() -> Result<ReportTable> {
    pqxx::read_transaction tx(conn);
    // A report is one short aggregate: compiling it to machine code costs
    // more than it saves (a year's tax summary ran three times slower), and
    // a year of sales hashed for the join needs ~10 MB, which the default
    // work_mem would spill to disk (the year's profit report ran 2.5× slower).
    tx.exec0("SET LOCAL jit = off");
    tx.exec0("SET LOCAL work_mem = '32MB'");
    ReportScope scope{session, tx, table.from, table.to,
                      every_store ? std::nullopt : std::optional<std::int64_t>(session.store_id), today};
    table.meta = {scope.period_line(), scope.store_line(every_store)};
    branch(scope, table);
    return table;
  });
}

Result<ReportTable> run_report(db::Pool& pool, const Session& session, const ReportRequest& request) {
  auto conn = db::db_conn(pool, db::RequestContext::of(session));
  if (!conn) return std::unexpected(conn.error());
  return run_report_on(conn->get(), session, request, business_today());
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
