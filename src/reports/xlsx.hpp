#pragma once
// A report table saved as a one-sheet workbook: header row in bold, the rows,
// the totals row, money and quantities as numbers with their formats.
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "reports/table.hpp"

namespace kv::reports {

// Why a path may not take a workbook: the translation key of the fault, or
// none when the path is fit. Fit: absolute, ending ".xlsx" (any case), in an
// existing folder, and not naming a link or anything but a regular file.
std::optional<std::string_view> export_path_fault(const std::string& path);

// The title made fit to name a sheet: characters a sheet name cannot hold
// become "-", no apostrophe at either end, at most 31 characters; an empty
// result takes `fallback`.
std::string sheet_name(std::string_view title, std::string_view fallback);

// Writes the table to `path` through a temporary file in the same folder,
// renamed over `path` only once the workbook is whole. Errors are Internal
// "Excel: …".
Result<void> write_report_xlsx(const ReportTable& table, const std::string& path);

}  // namespace kv::reports
