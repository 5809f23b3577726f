#pragma once
// Calendar dates as the screens and reports pass them: "YYYY-MM-DD".
#include <chrono>
#include <optional>
#include <string>

namespace kv {

// "YYYY-MM-DD" (blanks around allowed) as a calendar date; anything else,
// or nothing, gives no date.
std::optional<std::chrono::year_month_day> parse_opt_date(const std::optional<std::string>& text);
std::string date_text(std::chrono::year_month_day day);
// The date's text as an SQL parameter; none stays none.
std::optional<std::string> opt_date_text(const std::optional<std::chrono::year_month_day>& day);

}  // namespace kv
