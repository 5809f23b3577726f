/*
 * Converts between "YYYY-MM-DD" text and std::chrono dates. parse_opt_date reads the text with the
 * digit and character readers, then lets chrono validate the calendar; date_text writes the same
 * form back.
 */
#include "money/dates.hpp"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "money/text.hpp"

namespace kv {

namespace {

// Reads one run of 1..max_digits digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t max_digits) {
  std::size_t start = pos;
  int value = 0;
  // Stops at max_digits, so "20245-01-01" reads year 2024 and then fails on the missing dash.
  while (pos < text.size() && pos - start < max_digits && std::isdigit(static_cast<unsigned char>(text[pos])))
    value = value * 10 + (text[pos++] - '0');
  if (pos == start) return std::nullopt;
  return value;
}

bool read_char(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_opt_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  std::string_view t = trimmed;
  std::size_t pos = 0;
  auto year = read_digits(t, pos, 4);
  if (!year || !read_char(t, pos, '-')) return std::nullopt;
  auto month = read_digits(t, pos, 2);
  if (!month || !read_char(t, pos, '-')) return std::nullopt;
  auto day = read_digits(t, pos, 2);
  // Single digits pass, so " 2024-3-7 " gives March 7, 2024; any trailing text fails.
  if (!day || pos != t.size()) return std::nullopt;
  // ok() rejects impossible days such as 2023-02-29 or a month 13.
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Year 0 is no calendar year (the database refuses it).
  if (!date.ok() || *year < 1) return std::nullopt;
  return date;
}

std::string date_text(std::chrono::year_month_day day) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buffer;
}

std::optional<std::string> opt_date_text(const std::optional<std::chrono::year_month_day>& day) {
  if (!day) return std::nullopt;
  return date_text(*day);
}

}  // namespace kv
