#pragma once
// Periods of business days as the stock ledger and the reports choose them:
// a preset ("today", "month", "custom", …) resolved against today's business
// date into a first and a last day, both inclusive.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct DateRange {
  std::chrono::year_month_day first;
  std::chrono::year_month_day last;
};

// Today at the shop's fixed offset (UTC − 4 h).
std::chrono::year_month_day business_today_date();

// The preset is matched exactly; an unknown one (the empty text too) is
// today. "custom" reads `from` and `to` as year-month-day, falling back to
// the first of the month and today; the pair is never reordered.
DateRange preset_range(std::string_view preset, const std::optional<std::string>& from,
                       const std::optional<std::string>& to, std::chrono::year_month_day today);
DateRange preset_range(std::string_view preset, const std::optional<std::string>& from,
                       const std::optional<std::string>& to);

}  // namespace kv
