#pragma once
// The statement that reads a report's rows, by report key, as its branch
// sends it: the benchmarks run the program's own text beside their floors.
// The sales reports take $1 business, $2..$3 first and last local day, $4
// store or NULL and, for a list cut at a limit, $5 the rows to read (one
// more than it shows); the others say theirs beside their branch.
#include <span>
#include <string_view>

namespace kv::reports {

struct ReportStatement {
  std::string_view key;
  const char* sql;
};

// Each branch file's statements (sales_reports.cpp, stock_reports.cpp, tax_reports.cpp).
extern const std::span<const ReportStatement> kSalesReportStatements;
extern const std::span<const ReportStatement> kStockReportStatements;
extern const std::span<const ReportStatement> kTaxReportStatements;

// nullptr for a key without one statement of its own.
const char* report_statement(std::string_view key);

}  // namespace kv::reports
