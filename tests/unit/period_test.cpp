// Period presets resolved against a fixed business date.
#include <gtest/gtest.h>

#include "money/dates.hpp"
#include "reports/period.hpp"

namespace kv {
namespace {

using std::chrono::year_month_day;

// Test days are written as ISO text; the dereference assumes each one parses, as every text used
// here does.
year_month_day day(const char* text) { return *parse_opt_date(std::string(text)); }

// Cases cover yesterday landing on a leap day, a week starting on Monday, and last_month crossing
// a year. Custom bounds are trimmed, and a bound that is unreadable or not a real date falls back
// to the month's start or to today. An unknown or miscased name resolves to today alone, and from
// and to count only under custom.
TEST(Period, PresetsAgainstToday) {
  struct {
    const char* today;
    const char* preset;
    std::optional<std::string> from, to;
    const char* first;
    const char* last;
  } cases[] = {
      {"2025-03-14", "today", {}, {}, "2025-03-14", "2025-03-14"},
      {"2025-03-01", "yesterday", {}, {}, "2025-02-28", "2025-02-28"},
      {"2024-03-01", "yesterday", {}, {}, "2024-02-29", "2024-02-29"},
      // 14 March 2025 is a Friday; a Monday is its own week's start, a Sunday the end.
      {"2025-03-14", "week", {}, {}, "2025-03-10", "2025-03-14"},
      {"2025-03-10", "week", {}, {}, "2025-03-10", "2025-03-10"},
      {"2025-03-16", "week", {}, {}, "2025-03-10", "2025-03-16"},
      {"2025-03-14", "month", {}, {}, "2025-03-01", "2025-03-14"},
      {"2025-03-14", "last_month", {}, {}, "2025-02-01", "2025-02-28"},
      {"2025-01-05", "last_month", {}, {}, "2024-12-01", "2024-12-31"},
      {"2025-03-14", "year", {}, {}, "2025-01-01", "2025-03-14"},
      {"2025-03-14", "custom", " 2025-02-03 ", "2025-02-10", "2025-02-03", "2025-02-10"},
      {"2025-03-14", "custom", {}, {}, "2025-03-01", "2025-03-14"},
      {"2025-03-14", "custom", "03/02/2025", "2025-02-30", "2025-03-01", "2025-03-14"},
      // Not reordered.
      {"2025-03-14", "custom", "2025-03-10", "2025-03-02", "2025-03-10", "2025-03-02"},
      // Matched exactly; dates only count for custom.
      {"2025-03-14", "Month", {}, {}, "2025-03-14", "2025-03-14"},
      {"2025-03-14", "", "2025-01-01", "2025-01-02", "2025-03-14", "2025-03-14"},
      {"2025-03-14", "today", "2025-01-01", "2025-01-02", "2025-03-14", "2025-03-14"},
  };
  // Results are turned back into ISO text so a failure prints readable dates.
  for (const auto& c : cases) {
    auto [first, last] = reports::preset_range(c.preset, c.from, c.to, day(c.today));
    EXPECT_EQ(date_text(first), c.first) << c.preset << " on " << c.today;
    EXPECT_EQ(date_text(last), c.last) << c.preset << " on " << c.today;
  }
}

}  // namespace
}  // namespace kv
