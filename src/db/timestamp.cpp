/*
 * Turns PostgreSQL's timestamptz text into a UTC instant. It reads the date and time at fixed
 * positions, skips any fraction of a second, and then reads a UTC offset given in hours,
 * optionally with minutes and seconds. The offset is subtracted to give the instant. Both helpers
 * check bounds before they read, so text that is too short gives nothing rather than a read past
 * the end.
 */
#include "db/timestamp.hpp"

#include <charconv>

namespace kv::db {

namespace {

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  // Checking bounds first keeps from_chars inside the view.
  if (pos + width > text.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // Every character was just checked to be a digit, so from_chars cannot fail here, and at most
  // four digits always fit in an int.
  std::from_chars(text.data() + pos, text.data() + pos + width, out);
  return true;
}

bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

// "+05", "-04:30", "-04:56:40" → seconds east of UTC.
std::optional<int> utc_offset(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int hours = 0, minutes = 0, seconds = 0;
  if (!digits(text, 1, 2, hours)) return std::nullopt;
  std::size_t pos = 3;
  if (at(text, pos, ':')) {
    if (!digits(text, pos + 1, 2, minutes)) return std::nullopt;
    pos += 3;
    if (at(text, pos, ':')) {
      if (!digits(text, pos + 1, 2, seconds)) return std::nullopt;
      pos += 3;
    }
  }
  // Anything left after the offset makes the whole text unreadable.
  if (pos != text.size()) return std::nullopt;
  // For example, "-04:30" gives 4*3600 + 30*60 = 16200, which becomes -16200.
  int magnitude = hours * 3600 + minutes * 60 + seconds;
  return text[0] == '-' ? -magnitude : magnitude;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_timestamptz(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !at(text, 4, '-') || !digits(text, 5, 2, month) || !at(text, 7, '-') ||
      !digits(text, 8, 2, day) || !at(text, 10, ' ') || !digits(text, 11, 2, hour) || !at(text, 13, ':') ||
      !digits(text, 14, 2, minute) || !at(text, 16, ':') || !digits(text, 17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  if (at(text, pos, '.'))
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9';) ++pos;
  auto offset = utc_offset(text.substr(pos));
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects impossible days such as the 30th of February.
  if (!offset || !date.ok()) return std::nullopt;
  // For example, "2025-02-28 22:30:59.123456-04" has an offset of -14400, and subtracting it gives
  // 2025-03-01 02:30:59 UTC.
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second} - std::chrono::seconds{*offset};
}

}  // namespace kv::db
