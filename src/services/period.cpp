/*
 * Turns a named preset into an inclusive DateRange of calendar days, measured from a given
 * business date. The two-argument preset_range gets that date from business_today_date. All day
 * arithmetic goes through sys_days, so ranges roll over month and year borders correctly.
 */
#include "services/period.hpp"

#include "commands/sales_list.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

using namespace std::chrono;

// Going through sys_days lets the shift cross month and year borders, so the first of a month
// shifted by -1 is the last day of the month before, leap years included.
year_month_day shift_days(year_month_day day, int days) { return year_month_day{sys_days{day} + std::chrono::days{days}}; }

}  // namespace

// If the text does not parse, this falls back to the system clock's UTC day, which ignores the
// shop's offset.
year_month_day business_today_date() {
  // business_today() always writes a readable date.
  return parse_opt_date(business_today()).value_or(year_month_day{floor<std::chrono::days>(system_clock::now())});
}

DateRange preset_range(std::string_view preset, const std::optional<std::string>& from,
                       const std::optional<std::string>& to, year_month_day today) {
  // Computed up front because "month", "last_month" and the custom fallback all start from it.
  year_month_day first_of_month{today.year(), today.month(), day{1}};
  if (preset == "today") return {today, today};
  if (preset == "yesterday") {
    auto day_before = shift_days(today, -1);
    return {day_before, day_before};
  }
  if (preset == "week") {
    // Weeks start on Monday.
    unsigned since_monday = (weekday{sys_days{today}}.iso_encoding() + 6) % 7;
    return {shift_days(today, -static_cast<int>(since_monday)), today};
  }
  if (preset == "month") return {first_of_month, today};
  if (preset == "last_month") {
    // Subtracting months from a year_month rolls January back to December of the previous year.
    year_month before = year_month{today.year(), today.month()} - months{1};
    year_month_day previous{before.year(), before.month(), day{1}};
    // The last day of the previous month is the day before this month's first, so no month-length
    // table is needed.
    return {previous, shift_days(first_of_month, -1)};
  }
  if (preset == "year") return {year_month_day{today.year(), January, day{1}}, today};
  // Each bound falls back on its own, and a text that does not parse counts as absent.
  if (preset == "custom") return {parse_opt_date(from).value_or(first_of_month), parse_opt_date(to).value_or(today)};
  return {today, today};
}

DateRange preset_range(std::string_view preset, const std::optional<std::string>& from,
                       const std::optional<std::string>& to) {
  return preset_range(preset, from, to, business_today_date());
}

}  // namespace kv
