// Timestamps as PostgreSQL writes them, back to instants.
#include <gtest/gtest.h>

#include "db/timestamp.hpp"
#include "money/money.hpp"

namespace kv {
namespace {

// Fractions of a second and offsets with minutes or seconds are read. At the shop's UTC−4,
// "08:00+05:30" is 02:30 UTC and so 22:30 the day before, and 00:00 at −04:40:40 shows as 00:40.
// Impossible dates, a missing offset, the T form and infinity are refused.
TEST(Timestamp, ReadsTheServersTextForms) {
  struct {
    const char* text;
    const char* shown;  // at the shop's UTC−4
  } cases[] = {
      {"2025-02-28 22:30:59.123456-04", "28/02/2025 22:30"},
      {"2025-03-01 02:30:59+00", "28/02/2025 22:30"},
      {"2025-03-01 08:00:00+05:30", "28/02/2025 22:30"},
      {"1900-01-01 00:00:00-04:40:40", "01/01/1900 00:40"},
  };
  for (const auto& c : cases) {
    auto t = db::parse_timestamptz(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(format_datetime(*t), c.shown) << c.text;
  }
  for (const char* bad : {"", "infinity", "2025-02-30 10:00:00-04", "2025-02-28 22:30:59", "2025-02-28T22:30:59Z"})
    EXPECT_FALSE(db::parse_timestamptz(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kv
