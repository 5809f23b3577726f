// The report's line formats: padding by characters, quoting, closing counts.
#include <gtest/gtest.h>

#include "selfcheck/report.hpp"

using namespace kv::selfcheck;

namespace {

// Drops the last character, the newline that ends the report's single line, so comparisons see the
// line alone.
std::string only_line(const SelfcheckReport& report) { return report.text.substr(0, report.text.size() - 1); }

// Each description, whether plain ASCII, one with multi-byte accented letters, or 57 characters
// long, must put the value at character 67 on both the passing and the failing line.
TEST(SelfcheckReport, LinesAlignTheirValuesByCharacters) {
  struct Case {
    std::string description;
    std::size_t value_column;  // 1-based position of the value, for lines that fit
  } cases[] = {{"arranque listo", 67},
               {"orden alfabético en español (ICU)", 67},
               {std::string(57, 'x'), 67}};
  for (const auto& c : cases) {
    SelfcheckReport ok, failed;
    check_bool(ok, c.description, true, true);
    check_bool(failed, c.description, true, false);
    std::string ok_line = only_line(ok);
    // Characters before the value: count code points, not bytes.
    std::size_t chars = 0;
    // A byte whose top two bits are 10 is a UTF-8 continuation byte, so counting only the other
    // bytes counts code points: "é" is two bytes but one character. rfind finds the printed value,
    // and chars + 1 is its 1-based column.
    for (char b : ok_line.substr(0, ok_line.rfind("true"))) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
    EXPECT_EQ(chars + 1, c.value_column) << ok_line;
    std::string fail_line = only_line(failed);
    chars = 0;
    // The prefix runs up to and including the space before "obtenido", so on a failing line
    // "obtenido" starts in the column where a passing line prints its value.
    for (char b : fail_line.substr(0, fail_line.find(" obtenido") + 1)) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
    EXPECT_EQ(chars + 1, c.value_column) << fail_line;
  }
}

// "  OK   " is 7 characters, so 58 characters of description end at 65, one space follows, and the
// value lands at 67. At 70 characters the description is printed whole, followed by a single
// space.
TEST(SelfcheckReport, LongDescriptionIsNeverCut) {
  SelfcheckReport exact;
  check_signed(exact, std::string(58, 'd'), 5, 5);
  EXPECT_EQ(only_line(exact), "  OK   " + std::string(58, 'd') + " 5");
  SelfcheckReport report;
  std::string description(70, 'd');
  check_signed(report, description, 5, 5);
  EXPECT_EQ(only_line(report), "  OK   " + description + " 5");
}

// Only check_signed and check_payment_applied match their expectations, so the counts are 2 passed
// and 4 failed.
TEST(SelfcheckReport, ValuesArePrintedInTheirFixedForms) {
  SelfcheckReport report;
  check_text(report, "t", "a\"b\\c\nd\te\x01ñ", "x");
  check_opt_text(report, "o", std::string("B0200000001"), std::nullopt);
  check_opt_int(report, "i", -1000, std::nullopt);
  check_signed(report, "s", -6000, -6000);
  check_cashier_rights(report, {true, true});
  check_payment_applied(report, {5000, 1});
  EXPECT_EQ(report.passed, 2u);
  EXPECT_EQ(report.failed, 4u);
  EXPECT_NE(report.text.find("esperado \"a\\\"b\\\\c\\nd\\te\\u{1}ñ\"\n"), std::string::npos) << report.text;
  // Optional values print as None or Some(...), with text quoted inside Some.
  EXPECT_NE(report.text.find("obtenido None, esperado Some(\"B0200000001\")\n"), std::string::npos);
  EXPECT_NE(report.text.find("obtenido None, esperado Some(-1000)\n"), std::string::npos);
  EXPECT_NE(report.text.find(" -6000\n"), std::string::npos);
  EXPECT_NE(report.text.find("FALLO cajera: puede vender, no administrar"), std::string::npos);
  EXPECT_NE(report.text.find("obtenido (true, true), esperado (true, false)\n"), std::string::npos);
  // The applied amount of 5000 cents prints as 50.00.
  EXPECT_NE(report.text.find("OK   customer_payment: aplica 50.00 a 1 venta"), std::string::npos);
}

// report_failure_line counts as a failure and report_line counts nothing, so the closing counts
// read 0 and 1, after an empty line.
TEST(SelfcheckReport, ClosingBlockFollowsAnEmptyLine) {
  SelfcheckReport report;
  report_line(report, "== Kestrova selfcheck — datos en /d ==");
  report_failure_line(report, "  ABORTADO (config): malo");
  EXPECT_EQ(closing_text(report),
            "== Kestrova selfcheck — datos en /d ==\n  ABORTADO (config): malo\n\n0 correctas, 1 fallidas\n");
}

}  // namespace
