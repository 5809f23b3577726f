#pragma once
// The self-test's report: one line per check, counted as it is written, and
// the closing counts that go to standard output and logs/selfcheck.log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"

namespace kv::selfcheck {

struct SelfcheckReport {
  std::string text;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
};

// Appends the line and a line feed; counts nothing.
void report_line(SelfcheckReport& report, std::string line);
// An abort or report-failure line: counted as one failure.
void report_failure_line(SelfcheckReport& report, std::string line);

void check_bool(SelfcheckReport& report, std::string_view description, bool expected, bool obtained);
void check_int(SelfcheckReport& report, std::string_view description, std::uint64_t expected, std::uint64_t obtained);
void check_signed(SelfcheckReport& report, std::string_view description, std::int64_t expected,
                  std::int64_t obtained);
void check_text(SelfcheckReport& report, std::string_view description, std::string_view expected,
                std::string_view obtained);
void check_opt_text(SelfcheckReport& report, std::string_view description, const std::optional<std::string>& expected,
                    const std::optional<std::string>& obtained);
void check_opt_int(SelfcheckReport& report, std::string_view description, std::int64_t expected,
                   std::optional<std::int64_t> obtained);
// (can sell, can administer), expected (true, false).
void check_cashier_rights(SelfcheckReport& report, std::pair<bool, bool> obtained);
// (cents applied, sales paid), expected (5000, 1).
void check_payment_applied(SelfcheckReport& report, std::pair<std::int64_t, std::int64_t> obtained);

// A text as the report prints it: quoted, with escapes for what cannot be read.
std::string quote_text(std::string_view text);
// The report with its closing block, as written and printed.
std::string closing_text(const SelfcheckReport& report);
// Writes logs/selfcheck.log (a write error is ignored) and prints the report;
// true when something failed.
bool write_selfcheck_report(const std::filesystem::path& logs, const SelfcheckReport& report);
// An error with its whole cause chain, outermost first.
std::string chain_text(const AppError& error);

}  // namespace kv::selfcheck
