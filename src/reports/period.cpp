/*
 * Turns the clock into the shop's business date, maps a report preset onto an inclusive first and
 * last day, and writes days as ISO or day/month/year text. The three-argument preset_range reads
 * business_today, while the four-argument form takes the date given, so its rules run without a
 * clock.
 */
#include "reports/period.hpp"

#include <fmt/format.h>

#include "money/dates.hpp"

namespace kv::reports {

using namespace std::chrono;

// Taking four hours off before flooring to whole days puts the day boundary at local midnight, so
// 02:00 UTC still counts as the previous calendar day.
Day business_date(sys_seconds now) { return Day{floor<days>(now - hours{4})}; }

Day business_today() { return business_date(floor<seconds>(system_clock::now())); }

std::pair<Day, Day> preset_range(std::string_view preset, const std::optional<std::string>& from,
                                 const std::optional<std::string>& to, Day today) {
  const Day first_of_month = today.year() / today.month() / 1;
  const sys_days t{today};
  if (preset == "today") return {today, today};
  if (preset == "yesterday") return {Day{t - days{1}}, Day{t - days{1}}};
  // Sunday gives (0 + 6) % 7 = 6 days back to Monday; Monday gives 0, so the week starts today.
  if (preset == "week") {
    // weekday: Sunday is 0; days since Monday run 0..6.
    unsigned since_monday = (weekday{t}.c_encoding() + 6) % 7;
    return {Day{t - days{since_monday}}, today};
  }
  if (preset == "month") return {first_of_month, today};
  if (preset == "last_month") {
    // One day before the first of this month is the last day of the previous month, and that also
    // works from January back to December.
    sys_days last = sys_days{first_of_month} - days{1};
    Day last_day{last};
    return {last_day.year() / last_day.month() / 1, last_day};
  }
  if (preset == "year") return {today.year() / January / 1, today};
  if (preset == "custom")
    return {parse_opt_date(from).value_or(first_of_month), parse_opt_date(to).value_or(today)};
  // Any unknown preset falls back to today alone.
  return {today, today};
}

std::pair<Day, Day> preset_range(std::string_view preset, const std::optional<std::string>& from,
                                 const std::optional<std::string>& to) {
  return preset_range(preset, from, to, business_today());
}

std::string iso_date(Day day) { return date_text(day); }

std::string display_date(Day day) {
  return fmt::format("{:02}/{:02}/{:04}", static_cast<unsigned>(day.day()), static_cast<unsigned>(day.month()),
                     static_cast<int>(day.year()));
}

std::string display_date(std::string_view iso) {
  auto day = parse_opt_date(std::string(iso));
  return day ? display_date(*day) : std::string(iso);
}

}  // namespace kv::reports
