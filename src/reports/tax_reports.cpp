// The fiscal side of completed sales: tax by receipt type, and the sales
// with NCF for the DGII's monthly 607 declaration.
#include "reports/branches.hpp"
#include "reports/statements.hpp"
#include "db/shop_time.hpp"
#include "db/values.hpp"

namespace kv::reports {

namespace {

constexpr const char* kTaxSummary =
    "SELECT COALESCE(s.ncf_type,'SIN NCF') AS ncf_type, count(*) AS documents,"
    " COALESCE(SUM(s.subtotal),0) AS taxable_base, COALESCE(SUM(s.tax_total),0) AS tax_total,"
    " COALESCE(SUM(s.total),0) AS total FROM pos.sales s"
    " WHERE " KV_SALES_PERIOD_FILTER " GROUP BY s.ncf_type ORDER BY s.ncf_type";

// The sales the 607 declares: every store of the business, whatever the scope asked.
#define KV_DECLARED_SALES \
  "s.organization_id = $1 AND s.status = 'COMPLETED' AND s.ncf IS NOT NULL AND " KV_LOCAL_DAYS("s.sold_at", "$2", "$3")

// Oldest first; a year of a busy shop is long, so the list may stop at $4
// rows (NULL: every row) and go on after the sale $5 (NULL: from the start).
// The sales are taken before their customers are joined, so a part is read
// from the declared sales' time index (sales_declared) and stops at its
// rows, rather than joining and sorting the rest of the period each time.
constexpr const char* kFiscal607 =
    "SELECT s.id, c.doc_number AS rnc_cedula,"
    " CASE c.doc_type WHEN 'RNC' THEN '1' WHEN 'CEDULA' THEN '2' ELSE '3' END AS doc_type_code, s.ncf,"
    " (s.sold_at" KV_AT_SHOP_TIME ")::date AS sale_date, s.subtotal AS taxable_base,"
    " s.tax_total AS itbis, s.total FROM (SELECT s.id, s.customer_id, s.ncf, s.sold_at, s.subtotal, s.tax_total,"
    " s.total FROM pos.sales s WHERE " KV_DECLARED_SALES " AND ($5::bigint IS NULL OR"
    " (s.sold_at >= (SELECT b.sold_at FROM pos.sales b WHERE b.id = $5)"
    " AND (s.sold_at, s.id) > (SELECT b.sold_at, b.id FROM pos.sales b WHERE b.id = $5)))"
    " ORDER BY s.sold_at, s.id LIMIT $4::bigint) s LEFT JOIN pos.customers c ON c.id = s.customer_id"
    " ORDER BY s.sold_at, s.id";

// The whole list's sums, for the totals of an answer that lists a part of it.
constexpr const char* kFiscal607Totals =
    "SELECT COALESCE(SUM(s.subtotal),0) AS taxable_base, COALESCE(SUM(s.tax_total),0) AS itbis,"
    " COALESCE(SUM(s.total),0) AS total FROM pos.sales s WHERE " KV_DECLARED_SALES;
#undef KV_DECLARED_SALES

// By report key, for report_statement().
constexpr ReportStatement kTaxStatements[] = {{"tax", kTaxSummary}, {"fiscal-607", kFiscal607}};

constexpr const char* kDeclaredSums[] = {"taxable_base", "itbis", "total"};

// The whole list's totals: summed from the rows when they are all here, read
// when asked alone, and none in a part whose totals follow or came before.
std::optional<json> declared_totals(const ReportScope& scope, const ReportTable& table) {
  const auto figures = scope.figures(table.rows.size());
  if (figures == RowsAhead::Figures::Follow) return std::nullopt;
  json totals = totals_start(scope, table);
  if (figures == RowsAhead::Figures::Read) {
    const auto sums = scope.tx.exec_params1(kFiscal607Totals, scope.session.org_id, scope.first, scope.last);
    for (const char* key : kDeclaredSums) totals[key] = cell_money(sums[key]);
  } else {
    for (const char* key : kDeclaredSums) totals[key] = sum_column(table.rows, key);
  }
  return totals;
}

}  // namespace

const std::span<const ReportStatement> kTaxReportStatements = kTaxStatements;

void tax_summary(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.tax");
  table.columns = {report_column(scope.t("fiscal.ncf_type"), "ncf_type", "text", 2),
                   report_column(scope.t("common.name"), "ncf_label", "text", 5),
                   report_column(scope.t("reports.documents"), "documents", "int", 2),
                   report_column(scope.t("reports.taxable_base"), "taxable_base", "money", 3),
                   report_column(scope.t("sales.tax"), "tax_total", "money", 3),
                   report_column(scope.t("common.total"), "total", "money", 3)};
  for (const auto& row :
       scope.tx.exec_params(kTaxSummary, scope.session.org_id, scope.first, scope.last, scope.store_id)) {
    std::string type = row["ncf_type"].c_str();
    json out = json::object();
    out["ncf_type"] = type;
    out["ncf_label"] = type == "SIN NCF" ? scope.t("sales.no_ncf") : scope.t("fiscal.ncf_types." + type);
    out["documents"] = cell_int(row, "documents");
    out["taxable_base"] = cell_money(row, "taxable_base");
    out["tax_total"] = cell_money(row, "tax_total");
    out["total"] = cell_money(row, "total");
    table.rows.push_back(std::move(out));
  }
  json totals = totals_start(scope, table);
  for (const char* key : {"taxable_base", "tax_total", "total"}) totals[key] = sum_column(table.rows, key);
  table.totals = std::move(totals);
}

void fiscal_607(const ReportScope& scope, ReportTable& table) {
  table.title = scope.t("reports.fiscal_607");
  table.subtitle = scope.t("reports.fiscal_607_hint");
  table.landscape = true;
  table.meta = {scope.period_line(), scope.store_line(true)};  // always the whole business
  table.columns = {report_column("RNC/C\u00e9dula", "rnc_cedula", "text", 3),
                   report_column("Tipo ID", "doc_type_code", "text", 2),
                   report_column("NCF", "ncf", "text", 3),
                   report_column(scope.t("common.date"), "sale_date", "date", 3),
                   report_column(scope.t("reports.taxable_base"), "taxable_base", "money", 3),
                   report_column("ITBIS", "itbis", "money", 3),
                   report_column(scope.t("common.total"), "total", "money", 3)};
  auto result = scope.tx.exec_params(kFiscal607, scope.session.org_id, scope.first, scope.last, scope.row_cap(),
                                     scope.after_id);
  auto [id, rnc_cedula, doc_type_code, ncf, sale_date, taxable_base, itbis, total] = db::column_numbers(
      result, "id", "rnc_cedula", "doc_type_code", "ncf", "sale_date", "taxable_base", "itbis", "total");
  table.rows = reserved_array(result.size());
  for (const auto& row : result) {
    json out = reserved_object(8);
    // Not a column: where the list goes on after this row.
    out["id"] = row[id].as<std::int64_t>();
    out["rnc_cedula"] = cell_text(row[rnc_cedula]);
    out["doc_type_code"] = cell_text(row[doc_type_code]);
    out["ncf"] = cell_text(row[ncf]);
    out["sale_date"] = display_date(std::string_view(row[sale_date].c_str()));
    out["taxable_base"] = cell_money(row[taxable_base]);
    out["itbis"] = cell_money(row[itbis]);
    out["total"] = cell_money(row[total]);
    table.rows.push_back(std::move(out));
  }
  table.totals = declared_totals(scope, table);
}

}  // namespace kv::reports
