#pragma once
// The typed report table that every report answers, the screen draws and the
// workbook export writes: columns with a kind (which says how a cell's value
// reads and aligns), rows keyed by column, optional totals and meta lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/row>

#include "json/strict.hpp"

namespace kv::reports {

// Kinds: "text", "int", "money" (cents), "qty" (thousandths), "date"
// (display text), "percent" (one decimal).
struct ReportColumn {
  std::string label;
  std::string key;
  std::string kind;
  std::string align;  // "L" for text and date, "R" otherwise
  double w = 0;
};

ReportColumn report_column(std::string label, std::string key, std::string kind, double w);

struct ReportTable {
  std::string key;
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::pair<std::string, std::string>> meta;
  std::vector<ReportColumn> columns;
  json rows = json::array();
  std::optional<json> totals;
  bool landscape = false;
  std::string from;
  std::string to;
  std::string preset;
  // The statement's row limit cut the list; the totals then cover only the
  // listed rows (a meta line says so too).
  bool truncated = false;
  // Asked for its first rows only: whether rows were left out. The totals
  // are still the whole list's (a part read after a given row carries none).
  std::optional<bool> more;
};

json to_json(const ReportColumn& column);
// Takes the table, so its rows move into the answer rather than being copied.
json to_json(ReportTable table);

struct ReportCatalogueEntry {
  std::string key;
  std::string icon;
  std::string label;
  std::string group;
};
json to_json(const ReportCatalogueEntry& entry);

// Cells of one result column. Money and quantities read a non-null NUMERIC.
// Long lists read fields by position (see db::column_numbers).
json cell_text(const pqxx::field& field);                      // NULL → ""
json cell_money(const pqxx::field& field);                     // cents
json cell_text(const pqxx::row& row, const char* column);      // NULL → ""
json cell_money(const pqxx::row& row, const char* column);     // cents
json cell_qty(const pqxx::row& row, const char* column);       // thousandths
json cell_datetime(const pqxx::field& field);                  // local "%d/%m/%Y %H:%M", NULL → "—"
json cell_datetime(const pqxx::row& row, const char* column);
json cell_int(const pqxx::row& row, const char* column);

// Sum of each row's integer member `key`; anything else counts 0.
std::int64_t sum_column(const json& rows, std::string_view key);

// Profit as a share of revenue (both net of tax) in percent, one decimal, halves away from
// zero; 0.0 when the revenue is below one cent.
double margin_percent(std::int64_t profit_cents, std::int64_t revenue_cents);

// "#00042": a sale number padded to at least five digits.
std::string sale_number_text(std::int64_t number);

}  // namespace kv::reports
