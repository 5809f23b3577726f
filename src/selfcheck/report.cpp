/*
 * Builds the self-test report. Each check_* helper turns its expected and obtained values into
 * display text and passes them to record. record raises passed or failed and appends one aligned
 * line to the report text. quote_text renders strings with escapes, so differences in invisible
 * characters show up in the line. closing_text appends the counts, and write_selfcheck_report
 * saves that text to the log and prints it, returning whether any check or failure line was
 * counted.
 */
#include "selfcheck/report.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "money/text.hpp"

namespace kv::selfcheck {
namespace {

// The two prefixes differ in length ("  OK   " is 7 characters, "  FALLO " is 8). So 7 + 58 and 8
// + 57 both end the padded description at character 65, and the values of passing and failing
// lines start in the same column.
constexpr std::size_t kOkWidth = 58;
constexpr std::size_t kFailWidth = 57;

// Padding counts characters, not bytes, so accented descriptions line up.
std::string padded(std::string_view description, std::size_t width) {
  std::string out(description);
  // A description already at or over the width gets no padding, so the value on that line shifts
  // right instead of being cut.
  std::size_t chars = char_count(description);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void record(SelfcheckReport& report, std::string_view description, bool ok, const std::string& expected,
            const std::string& obtained) {
  if (ok) {
    ++report.passed;
    report_line(report, "  OK   " + padded(description, kOkWidth) + " " + obtained);
  } else {
    ++report.failed;
    report_line(report, "  FALLO " + padded(description, kFailWidth) + " obtenido " + obtained + ", esperado " + expected);
  }
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string opt_text(const std::optional<std::string>& value) {
  return value ? "Some(" + quote_text(*value) + ")" : "None";
}

// Everything below space, DEL and the C1 controls 0x80–0x9F counts as unprintable; every other
// code point, accented letters included, is copied as it came.
bool printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

}  // namespace

void report_line(SelfcheckReport& report, std::string line) {
  report.text += line;
  report.text += '\n';
}

void report_failure_line(SelfcheckReport& report, std::string line) {
  ++report.failed;
  report_line(report, std::move(line));
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = 0;
    // utf8_next returns how many bytes the code point took. So start..i spans its original bytes,
    // which are copied unchanged when printable rather than re-encoded from c.
    i += utf8_next(text, i, c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (printable(c)) out.append(text.substr(start, i - start));
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out + "\"";
}

void check_bool(SelfcheckReport& report, std::string_view description, bool expected, bool obtained) {
  record(report, description, expected == obtained, bool_text(expected), bool_text(obtained));
}

void check_int(SelfcheckReport& report, std::string_view description, std::uint64_t expected, std::uint64_t obtained) {
  record(report, description, expected == obtained, std::to_string(expected), std::to_string(obtained));
}

void check_signed(SelfcheckReport& report, std::string_view description, std::int64_t expected,
                  std::int64_t obtained) {
  record(report, description, expected == obtained, std::to_string(expected), std::to_string(obtained));
}

void check_text(SelfcheckReport& report, std::string_view description, std::string_view expected,
                std::string_view obtained) {
  record(report, description, expected == obtained, quote_text(expected), quote_text(obtained));
}

void check_opt_text(SelfcheckReport& report, std::string_view description, const std::optional<std::string>& expected,
                    const std::optional<std::string>& obtained) {
  // Two absent values compare equal and both print as None; a present value prints quoted inside
  // Some(...).
  record(report, description, expected == obtained, opt_text(expected), opt_text(obtained));
}

void check_opt_int(SelfcheckReport& report, std::string_view description, std::int64_t expected,
                   std::optional<std::int64_t> obtained) {
  // Comparing an optional with a plain number is false when obtained is empty, so a missing result
  // fails and is shown as None.
  record(report, description, obtained == expected, "Some(" + std::to_string(expected) + ")",
         obtained ? "Some(" + std::to_string(*obtained) + ")" : "None");
}

void check_cashier_rights(SelfcheckReport& report, std::pair<bool, bool> obtained) {
  // Passes only for exactly (true, false); both flags are printed whatever the outcome.
  record(report, "cajera: puede vender, no administrar", obtained.first && !obtained.second, "(true, false)",
         "(" + bool_text(obtained.first) + ", " + bool_text(obtained.second) + ")");
}

void check_payment_applied(SelfcheckReport& report, std::pair<std::int64_t, std::int64_t> obtained) {
  record(report, "customer_payment: aplica 50.00 a 1 venta", obtained.first == 5000 && obtained.second == 1,
         "(5000, 1)", fmt::format("({}, {})", obtained.first, obtained.second));
}

std::string closing_text(const SelfcheckReport& report) {
  return report.text + fmt::format("\n{} correctas, {} fallidas\n", report.passed, report.failed);
}

bool write_selfcheck_report(const std::filesystem::path& logs, const SelfcheckReport& report) {
  std::string text = closing_text(report);
  {
    // trunc replaces the log of any earlier run. The inner block closes the file before printing.
    // A file that failed to open is skipped silently, and the report still goes to standard
    // output.
    std::ofstream file(logs / "selfcheck.log", std::ios::binary | std::ios::trunc);
    if (file) file << text;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The result says whether anything was counted as failed, failure lines included, not whether
  // the log was written.
  return report.failed != 0;
}

std::string chain_text(const AppError& error) { return error.full_text(); }

}  // namespace kv::selfcheck
