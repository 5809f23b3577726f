/*
 * Turns report pieces into the JSON the screen and the export read, and turns database fields into
 * typed cell values: text, cents, thousandths, local date-times and integers. report_column fixes
 * a column's alignment from its kind. The cell readers fill the rows, and sum_column then adds up
 * integer cells into totals. margin_percent and sale_number_text format figures shared by several
 * reports.
 */
#include "reports/table.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "db/values.hpp"
#include "money/money.hpp"

namespace kv::reports {

ReportColumn report_column(std::string label, std::string key, std::string kind, double w) {
  // Only "text" and "date" align left. Every other kind, including one not in the list, aligns
  // right.
  std::string align = (kind == "text" || kind == "date") ? "L" : "R";
  return {std::move(label), std::move(key), std::move(kind), std::move(align), w};
}

json to_json(const ReportColumn& c) {
  json out = json::object();
  out["label"] = c.label;
  out["key"] = c.key;
  out["kind"] = c.kind;
  out["align"] = c.align;
  // JSON has no NaN or infinity, so a non-finite width is written as null.
  out["w"] = std::isfinite(c.w) ? json(c.w) : json(nullptr);
  return out;
}

json to_json(ReportTable t) {
  json out = json::object();
  out["key"] = t.key;
  out["title"] = t.title;
  out["subtitle"] = json_or_null(t.subtitle);
  json meta = json::array();
  for (const auto& [label, value] : t.meta) meta.push_back(json::array({label, value}));
  out["meta"] = std::move(meta);
  json columns = json::array();
  for (const auto& c : t.columns) columns.push_back(to_json(c));
  out["columns"] = std::move(columns);
  out["rows"] = std::move(t.rows);
  // Totals are always present in the answer, as null when the table has none.
  out["totals"] = t.totals ? std::move(*t.totals) : json(nullptr);
  out["landscape"] = t.landscape;
  out["from"] = t.from;
  out["to"] = t.to;
  out["preset"] = t.preset;
  out["truncated"] = t.truncated;
  // Unlike totals, "more" is left out entirely when the report did not ask for its first rows
  // only.
  if (t.more) out["more"] = *t.more;
  return out;
}

json to_json(const ReportCatalogueEntry& e) {
  json out = json::object();
  out["key"] = e.key;
  out["icon"] = e.icon;
  out["label"] = e.label;
  out["group"] = e.group;
  return out;
}

json cell_text(const pqxx::field& field) { return field.is_null() ? std::string() : std::string(field.c_str()); }

json cell_money(const pqxx::field& field) { return to_cents(field.c_str()); }

json cell_text(const pqxx::row& row, const char* column) { return cell_text(row[column]); }

json cell_money(const pqxx::row& row, const char* column) { return cell_money(row[column]); }

json cell_qty(const pqxx::row& row, const char* column) { return to_thousandths(row[column].c_str()); }

json cell_datetime(const pqxx::field& field) {
  // A NULL time shows an em dash instead of an empty cell.
  return field.is_null() ? std::string("\u2014") : db::local_time_text(field);
}

json cell_datetime(const pqxx::row& row, const char* column) { return cell_datetime(row[column]); }

json cell_int(const pqxx::row& row, const char* column) { return row[column].as<std::int64_t>(); }

std::int64_t sum_column(const json& rows, std::string_view key) {
  std::int64_t sum = 0;
  for (const auto& row : rows) {
    auto found = row.find(key);
    if (found == row.end()) continue;
    // Signed integers count, and so do unsigned ones up to the int64 maximum. Floats, texts, nulls
    // and larger unsigned values add nothing. For example, rows holding 5, "x" and 7 give 12.
    if (found->is_number_integer() && !found->is_number_unsigned()) {
      sum += found->get<std::int64_t>();
    } else if (found->is_number_unsigned() &&
               found->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      sum += static_cast<std::int64_t>(found->get<std::uint64_t>());
    }
  }
  return sum;
}

double margin_percent(std::int64_t profit_cents, std::int64_t revenue_cents) {
  // A zero or negative revenue gives 0.0, so the division below never divides by zero.
  if (revenue_cents < 1) return 0.0;
  double percent = static_cast<double>(profit_cents) * 100.0 / static_cast<double>(revenue_cents);
  // For example, 1 cent of profit on 16 cents of revenue gives 6.25, then 62.5, which rounds to
  // 63, giving 6.3.
  return std::round(percent * 10.0) / 10.0;  // std::round takes halves away from zero
}

// Zero-padded to a width of five, sign included: 42 gives "#00042", -42 gives "#-0042", and 123456
// stays "#123456".
std::string sale_number_text(std::int64_t number) { return fmt::format("#{:05}", number); }

}  // namespace kv::reports
