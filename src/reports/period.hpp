#pragma once
// Report periods: the business date (Santo Domingo keeps UTC−4 all year, no
// daylight saving) and the presets the report screens offer. Pure functions
// of the date given, so the rules are tested without a clock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv::reports {

using Day = std::chrono::year_month_day;

// The calendar date at the shop's fixed offset, UTC−4.
Day business_date(std::chrono::sys_seconds now);
Day business_today();

// First and last day (both inclusive) of a preset: "today", "yesterday",
// "week", "month", "last_month", "year" or "custom" (compared exactly);
// any other text gives today..today. Only "custom" reads `from` and `to`
// ("YYYY-MM-DD", blanks around allowed); a missing or unreadable one takes
// the first of the month or today. The pair is never reordered.
std::pair<Day, Day> preset_range(std::string_view preset, const std::optional<std::string>& from,
                                 const std::optional<std::string>& to, Day today);
std::pair<Day, Day> preset_range(std::string_view preset, const std::optional<std::string>& from,
                                 const std::optional<std::string>& to);

std::string iso_date(Day day);       // "2025-03-14"
std::string display_date(Day day);   // "14/03/2025"
// "2025-03-14" as PostgreSQL writes a date → "14/03/2025"; other text as is.
std::string display_date(std::string_view iso);

}  // namespace kv::reports
