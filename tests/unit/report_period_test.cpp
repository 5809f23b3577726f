// Report periods, the business date and the table helpers: pure rules.
#include <gtest/gtest.h>

#include "reports/period.hpp"
#include "reports/table.hpp"

namespace kv::reports {
namespace {

using namespace std::chrono;

// Shorthand for a calendar day from its year, month and day numbers.
Day d(int y, unsigned m, unsigned dd) { return year(y) / month(m) / day(dd); }

// The business day turns at 04:00 UTC. So 03:59:59 still belongs to the day before, 04:00 belongs
// to the new day, and 01:00 on the first of a year belongs to the last day of the prior year.
TEST(ReportPeriod, BusinessDateRunsFromFourUtcToFourUtc) {
  struct {
    sys_seconds now;
    Day expected;
  } cases[] = {
      {sys_days{d(2025, 3, 15)} + hours{3} + minutes{59} + seconds{59}, d(2025, 3, 14)},
      {sys_days{d(2025, 3, 15)} + hours{4}, d(2025, 3, 15)},
      {sys_days{d(2025, 1, 1)} + hours{1}, d(2024, 12, 31)},
  };
  for (const auto& c : cases) EXPECT_EQ(business_date(c.now), c.expected);
}

// These are the preset rules again, here compared as Day values. last_month from a leap-year March
// ends on the 29th, and a reversed custom range comes back as given.
TEST(ReportPeriod, PresetsFromTheBusinessDate) {
  using O = std::optional<std::string>;
  struct {
    const char* preset;
    O from, to;
    Day today, first, last;
  } cases[] = {
      {"today", {}, {}, d(2025, 3, 14), d(2025, 3, 14), d(2025, 3, 14)},
      {"yesterday", {}, {}, d(2025, 3, 1), d(2025, 2, 28), d(2025, 2, 28)},
      {"week", {}, {}, d(2025, 3, 10), d(2025, 3, 10), d(2025, 3, 10)},  // a Monday
      {"week", {}, {}, d(2025, 3, 16), d(2025, 3, 10), d(2025, 3, 16)},  // a Sunday
      {"month", {}, {}, d(2025, 3, 14), d(2025, 3, 1), d(2025, 3, 14)},
      {"last_month", {}, {}, d(2025, 1, 20), d(2024, 12, 1), d(2024, 12, 31)},
      {"last_month", {}, {}, d(2024, 3, 5), d(2024, 2, 1), d(2024, 2, 29)},
      {"year", {}, {}, d(2025, 3, 14), d(2025, 1, 1), d(2025, 3, 14)},
      {"custom", O(" 2025-02-03 "), O("2025-02-10"), d(2025, 3, 14), d(2025, 2, 3), d(2025, 2, 10)},
      {"custom", O("03/02/2025"), {}, d(2025, 3, 14), d(2025, 3, 1), d(2025, 3, 14)},
      {"custom", O("2025-02-30"), O("nope"), d(2025, 3, 14), d(2025, 3, 1), d(2025, 3, 14)},
      {"custom", O("2025-03-10"), O("2025-03-01"), d(2025, 3, 14), d(2025, 3, 10), d(2025, 3, 1)},  // kept as given
      {"today", O("2020-01-01"), O("2020-01-02"), d(2025, 3, 14), d(2025, 3, 14), d(2025, 3, 14)},
      {"Month", {}, {}, d(2025, 3, 14), d(2025, 3, 14), d(2025, 3, 14)},  // names compare exactly
      {"", {}, {}, d(2025, 3, 14), d(2025, 3, 14), d(2025, 3, 14)},
  };
  for (const auto& c : cases) {
    auto [first, last] = preset_range(c.preset, c.from, c.to, c.today);
    EXPECT_EQ(first, c.first) << c.preset << " " << c.from.value_or("-");
    EXPECT_EQ(last, c.last) << c.preset << " " << c.from.value_or("-");
  }
  // The two forms differ in field order and separator, and display_date also accepts ISO text.
  EXPECT_EQ(iso_date(d(2025, 3, 1)), "2025-03-01");
  EXPECT_EQ(display_date(d(2025, 3, 1)), "01/03/2025");
  EXPECT_EQ(display_date("2025-03-01"), "01/03/2025");
}

TEST(ReportTable, ColumnsAlignByKindAndSerialiseInOrder) {
  // Text and dates align left and every numeric kind aligns right; the width serialises as a
  // double, so 3 becomes 3.0.
  for (const char* kind : {"text", "date"}) EXPECT_EQ(report_column("a", "a", kind, 2).align, "L");
  for (const char* kind : {"int", "money", "qty", "percent"}) EXPECT_EQ(report_column("a", "a", kind, 2).align, "R");
  EXPECT_EQ(to_json(report_column("Total", "total", "money", 3)).dump(),
            R"({"label":"Total","key":"total","kind":"money","align":"R","w":3.0})");
  // A table with only its key set still serialises every member, and the iterator checks their
  // order.
  ReportTable table;
  table.key = "sales";
  const json shown = to_json(table);
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "title", "subtitle", "meta", "columns", "rows", "totals",
                                            "landscape", "from", "to", "preset", "truncated"}));
}

TEST(ReportTable, SumsAndMargins) {
  // The rows mix a string, a fraction, a missing key and an unsigned value past int64; the
  // expected 3 equals 5 − 2, the two plain signed integers.
  json rows = json::parse(R"([{"a": 5}, {"a": -2}, {"a": "7"}, {"b": 1}, {"a": 1.5}, {"a": 18446744073709551615}])");
  EXPECT_EQ(sum_column(rows, "a"), 3);
  EXPECT_EQ(sum_column(json::array(), "a"), 0);
  struct {
    std::int64_t profit, revenue;
    double margin;
  } cases[] = {{-500, 2000, -25.0}, {100, 0, 0.0}, {1, 3, 33.3}, {2, 3, 66.7}, {1, 8, 12.5}, {-1, 8, -12.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(margin_percent(c.profit, c.revenue), c.margin) << c.profit;
  // Sale numbers are padded to five digits after "#", and longer numbers are not cut.
  EXPECT_EQ(sale_number_text(42), "#00042");
  EXPECT_EQ(sale_number_text(123456), "#123456");
}

}  // namespace
}  // namespace kv::reports
