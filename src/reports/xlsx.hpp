#pragma once
// A report table saved as a one-sheet workbook: header row in bold, the rows,
// the totals row, money and quantities as numbers with their formats.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "files/output_file.hpp"
#include "reports/table.hpp"

namespace kv::reports {

// The translation key of the message for a path that cannot take a workbook.
std::string_view excel_path_message(files::PathFault fault);

// A chosen path made ready for a workbook (see files::prepare_output, with
// ".xlsx" in any case): the pending file, or the translation key of why not.
std::expected<files::PendingFile, std::string_view> prepare_workbook(const std::string& path);

// The title made fit to name a sheet: characters a sheet name cannot hold
// become "-", no apostrophe at either end, at most 31 characters; an empty
// result takes `fallback`.
std::string sheet_name(std::string_view title, std::string_view fallback);

// Writes the table into `pending` and renames it over `path` only once the
// workbook is whole and on disk. Errors are Internal "Excel: …".
Result<void> write_report_xlsx(const ReportTable& table, files::PendingFile pending, const std::string& path);
// The same after prepare_workbook; a refused path is an Internal error too.
Result<void> write_report_xlsx(const ReportTable& table, const std::string& path);

}  // namespace kv::reports
