// The workbook export. The library writes the file at close; we point it at
// a pending file beside the target, which takes the target's name only when
// the whole workbook is on disk, so a failure never leaves a cut file where
// the user asked for one. Rows go out one by one through the library's
// constant-memory mode (each row to a temporary file in the same folder as it
// is written, texts inline), so a year's 607 is not held cell by cell until
// the close: the rows are written in order, as this mode needs.
#include "reports/xlsx.hpp"

#include <cerrno>

#include <algorithm>
#include <vector>

#include <xlsxwriter.h>

#include "money/text.hpp"

namespace kv::reports {

namespace {

constexpr std::size_t kSheetNameChars = 31;

AppError excel_error(std::string_view cause) { return AppError::internal("Excel: " + std::string(cause)); }

struct Workbook {
  lxw_workbook* book = nullptr;
  ~Workbook() {
    if (book) lxw_workbook_free(book);
  }
  // Writes the file; the library frees the workbook whatever the outcome.
  lxw_error close() { return workbook_close(std::exchange(book, nullptr)); }
};

struct Formats {
  lxw_format* header;
  lxw_format* money;
  lxw_format* qty;
};

lxw_error write_text(lxw_worksheet* sheet, lxw_row_t r, lxw_col_t c, const std::string& text, lxw_format* format) {
  return worksheet_write_string(sheet, r, c, text.c_str(), format);
}

// One cell by its column's kind: numbers for numeric kinds, text otherwise;
// texts of the totals row in bold.
lxw_error write_cell(lxw_worksheet* sheet, lxw_row_t r, lxw_col_t c, const ReportColumn& column, const json& value,
                     const Formats& formats, bool totals) {
  if (value.is_null()) return LXW_NO_ERROR;
  lxw_format* text_format = totals ? formats.header : nullptr;
  const std::string& kind = column.kind;
  bool scaled = kind == "money" || kind == "qty" || kind == "int";
  if ((scaled || kind == "percent") && value.is_number()) {
    double number = 0;
    if (value.is_number_integer()) {
      number = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                          : static_cast<double>(value.get<std::int64_t>());
    } else if (kind == "percent") {
      number = value.get<double>();
    }  // a float in a money, quantity or count column is not a figure of ours: 0
    if (kind == "money") return worksheet_write_number(sheet, r, c, number / 100.0, formats.money);
    if (kind == "qty") return worksheet_write_number(sheet, r, c, number / 1000.0, formats.qty);
    return worksheet_write_number(sheet, r, c, number, nullptr);
  }
  if (value.is_string()) return write_text(sheet, r, c, value.get_ref<const std::string&>(), text_format);
  return write_text(sheet, r, c, value.dump(), text_format);
}

Result<void> fill(lxw_workbook* book, const ReportTable& table) {
  std::string name = sheet_name(table.title, table.key);
  if (lxw_error err = workbook_validate_sheet_name(book, name.c_str()); err != LXW_NO_ERROR)
    return std::unexpected(excel_error(lxw_strerror(err)));
  lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
  if (!sheet) return std::unexpected(excel_error("worksheet"));

  Formats formats{workbook_add_format(book), workbook_add_format(book), workbook_add_format(book)};
  format_set_bold(formats.header);
  format_set_num_format(formats.money, "#,##0.00");
  format_set_num_format(formats.qty, "#,##0.###");

  auto fail = [](lxw_error err) -> Result<void> { return std::unexpected(excel_error(lxw_strerror(err))); };
  if (table.columns.size() > LXW_COL_MAX) return fail(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
  for (std::size_t n = 0; n < table.columns.size(); ++n) {
    const ReportColumn& column = table.columns[n];
    auto c = static_cast<lxw_col_t>(n);
    if (lxw_error err = write_text(sheet, 0, c, column.label, formats.header)) return fail(err);
    double width = std::min(42.0, std::max(10.0, 3.2 * column.w));
    if (lxw_error err = worksheet_set_column(sheet, c, c, width, nullptr)) return fail(err);
  }

  auto write_row = [&](lxw_row_t r, const json& row, bool totals) -> lxw_error {
    for (std::size_t n = 0; n < table.columns.size(); ++n) {
      const ReportColumn& column = table.columns[n];
      auto found = row.is_object() ? row.find(column.key) : row.end();
      if (found == row.end()) continue;
      if (lxw_error err = write_cell(sheet, r, static_cast<lxw_col_t>(n), column, *found, formats, totals))
        return err;
    }
    return LXW_NO_ERROR;
  };
  std::size_t r = 1;
  for (const json& row : table.rows) {
    if (r >= LXW_ROW_MAX) return fail(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    if (lxw_error err = write_row(static_cast<lxw_row_t>(r++), row, false)) return fail(err);
  }
  if (table.totals && !table.totals->is_null()) {
    if (r >= LXW_ROW_MAX) return fail(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    if (lxw_error err = write_row(static_cast<lxw_row_t>(r), *table.totals, true)) return fail(err);
  }
  return {};
}

}  // namespace

std::string_view excel_path_message(files::PathFault fault) {
  switch (fault) {
    case files::PathFault::BadName: return "reports.excel_bad_path";
    case files::PathFault::NotAFile: return "reports.excel_not_a_file";
    case files::PathFault::BadFolder: return "reports.excel_bad_folder";
  }
  return "reports.excel_bad_path";
}

std::expected<files::PendingFile, std::string_view> prepare_workbook(const std::string& path) {
  auto pending = files::prepare_output(path, ".xlsx");
  if (!pending) return std::unexpected(excel_path_message(pending.error()));
  return std::move(*pending);
}

std::string sheet_name(std::string_view title, std::string_view fallback) {
  std::vector<std::string> chars;
  for (std::size_t pos = 0; pos < title.size() && chars.size() < kSheetNameChars;) {
    char32_t cp;
    std::size_t len = utf8_next(title, pos, cp);
    bool forbidden = cp < 0x20 || cp == 0x7F || std::u32string_view(U"[]:*?/\\").find(cp) != std::u32string_view::npos;
    chars.push_back(forbidden ? std::string("-") : std::string(title.substr(pos, len)));
    pos += len;
  }
  // A sheet name may not begin or end with an apostrophe.
  auto apostrophe = [](const std::string& c) { return c == "'"; };
  while (!chars.empty() && apostrophe(chars.front())) chars.erase(chars.begin());
  while (!chars.empty() && apostrophe(chars.back())) chars.pop_back();
  std::string name;
  for (const auto& c : chars) name += c;
  if (trim(name).empty()) return fallback.empty() ? std::string("Hoja1") : sheet_name(fallback, "");
  return name;
}

Result<void> write_report_xlsx(const ReportTable& table, files::PendingFile pending, const std::string& path) {
  std::string folder = pending.path().parent_path().string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = folder.data();
  Workbook workbook{workbook_new_opt(pending.path().c_str(), &options)};
  if (!workbook.book) return std::unexpected(excel_error("workbook"));
  if (auto filled = fill(workbook.book, table); !filled) return filled;
  if (lxw_error err = workbook.close())
    return std::unexpected(files::mark_full_disk(excel_error(lxw_strerror(err)), pending.path().parent_path(), errno));
  auto published = pending.set_mode(0644);
  if (published) published = pending.publish(path);
  if (!published) return std::unexpected(excel_error(published.error().full_text()));
  return {};
}

Result<void> write_report_xlsx(const ReportTable& table, const std::string& path) {
  auto pending = prepare_workbook(path);
  if (!pending) return std::unexpected(excel_error(std::string(pending.error()) + ": " + path));
  return write_report_xlsx(table, std::move(*pending), path);
}

}  // namespace kv::reports
