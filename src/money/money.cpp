/*
 * Turns database decimal text into scaled integers (hundredths, thousandths) with half-to-even
 * rounding, and turns them back into text and display strings through their unsigned magnitude. It
 * also shows times in the shop's fixed offset. paginate fixes a page and its offset, make_page and
 * make_counted_page wrap rows with totals, and RowsAhead reads one row past a requested count to
 * learn whether more exist.
 */
#include "money/money.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace kv {

double decimal_to_double(std::string_view text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any parse error or trailing text gives 0.0: "1.5x" → 0.0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0.0;
}

std::int64_t decimal_to_scaled(std::string_view text, int scale) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  // Empty text, a lone sign or a lone "." counts as 0.
  if (whole.empty() && frac.empty()) return 0;
  // numeric(14,x) values and their sums fit easily; anything beyond 64 bits gives 0.
  std::uint64_t value = 0;
  // The whole digits and the first `scale` fraction digits are appended as one integer, padded
  // with '0': "12.3" at scale 2 → 1230. Any non-digit or overflow past 64 bits gives 0.
  auto push = [&](char c) {
    if (c < '0' || c > '9') return false;
    return !__builtin_mul_overflow(value, 10u, &value) &&
           !__builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value);
  };
  for (char c : whole)
    if (!push(c)) return 0;
  for (int i = 0; i < scale; ++i)
    if (!push(i < static_cast<int>(frac.size()) ? frac[static_cast<std::size_t>(i)] : '0')) return 0;
  // Half to even on what lies beyond the kept digits.
  std::string_view rest = frac.size() > static_cast<std::size_t>(scale) ? frac.substr(static_cast<std::size_t>(scale))
                                                                        : std::string_view{};
  for (char c : rest)
    if (c < '0' || c > '9') return 0;
  if (!rest.empty()) {
    bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string_view::npos);
    bool exactly_half = rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string_view::npos;
    // At scale 2: "12.345" → 1234 with rest "5", even, stays 1234; "12.355" → 1235, odd, becomes
    // 1236; "12.3451" is above half → 1235.
    if (above_half || (exactly_half && value % 2 == 1)) ++value;
  }
  // The check runs on the magnitude, so the most negative int64 also gives 0.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  auto v = static_cast<std::int64_t>(value);
  return negative ? -v : v;
}

namespace {
std::string scaled_to_decimal(std::int64_t v, std::int64_t factor, int digits) {
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  auto f = static_cast<unsigned long long>(factor);
  // Works on the magnitude so that -5 becomes "-0.05" at factor 100 instead of losing the sign in
  // a zero whole part.
  return fmt::format("{}{}.{:0{}}", v < 0 ? "-" : "", mag / f, mag % f, digits);
}
}  // namespace

std::string cents_to_decimal(std::int64_t cents) { return scaled_to_decimal(cents, 100, 2); }
std::string thousandths_to_decimal(std::int64_t milli) { return scaled_to_decimal(milli, 1000, 3); }

std::string thousandths_to_text(std::int64_t q) {
  // Trailing zeros and a bare point are cut: 1500 → "1.500" → "1.5"; 2000 → "2".
  std::string s = thousandths_to_decimal(q);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

namespace {
unsigned long long magnitude(std::int64_t v) {
  return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

// Whole units with a comma between thousands: 74600012 → "74,600,012".
std::string grouped_units(unsigned long long units) {
  std::string digits = std::to_string(units);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit with a multiple of three digits to its right: "1234" →
    // "1,234".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}
}  // namespace

std::string format_money(std::int64_t c) {
  unsigned long long mag = magnitude(c);
  // The sign goes before the currency: -123456 → "-RD$ 1,234.56".
  return fmt::format("{}RD$ {}.{:02}", c < 0 ? "-" : "", grouped_units(mag / 100), mag % 100);
}

std::string format_quantity(std::int64_t milli) {
  unsigned long long mag = magnitude(milli);
  std::string fraction = fmt::format("{:03}", mag % 1000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // No fraction drops the point: 2500 → "2.5", 3000 → "3", 1234567 → "1,234.567".
  return fmt::format("{}{}{}{}", milli < 0 ? "-" : "", grouped_units(mag / 1000), fraction.empty() ? "" : ".", fraction);
}

namespace {
// A fixed UTC−4 offset with no seasonal change, used for every shop time.
constexpr std::chrono::seconds kShopOffset{-4 * 3600};

std::chrono::year_month_day local_date(std::chrono::sys_seconds t, std::chrono::hh_mm_ss<std::chrono::seconds>* time) {
  auto local = t + kShopOffset;
  // floor, not truncation, keeps times before the epoch on the right day.
  auto day = std::chrono::floor<std::chrono::days>(local);
  if (time) *time = std::chrono::hh_mm_ss<std::chrono::seconds>(local - day);
  return std::chrono::year_month_day(day);
}
}  // namespace

std::string format_datetime(std::chrono::sys_seconds t) {
  std::chrono::hh_mm_ss<std::chrono::seconds> time{};
  auto d = local_date(t, &time);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()), time.hours().count(), time.minutes().count());
}

std::string format_date(std::chrono::sys_seconds t) {
  auto d = local_date(t, nullptr);
  return fmt::format("{:02}/{:02}/{:04}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

// The shop's current date in the "YYYY-MM-DD" form, unlike format_date's "DD/MM/YYYY".
std::string business_today() {
  auto d = local_date(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), nullptr);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

PageSpec paginate(std::optional<std::int64_t> requested, std::int64_t page_size) {
  // A missing, zero or negative page gives page 1; page 3 with 50 per page → offset 100.
  std::int64_t page = requested && *requested >= 2 ? *requested : 1;
  // A page far beyond any list is echoed back; its offset only has to be past the end.
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, page_size, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  return PageSpec{page, offset, page_size};
}

std::int64_t page_count(std::int64_t total, std::int64_t page_size) {
  // An empty list still has one page: total 0 → 1; 101 rows of 50 → 3.
  return total <= 0 ? 1 : (total + page_size - 1) / page_size;
}

json make_page(json items, std::int64_t total, const PageSpec& spec) {
  json out = json::object();
  out["items"] = std::move(items);
  out["total"] = total;
  out["page"] = spec.page;
  out["pages"] = page_count(total, spec.limit);
  return out;
}

std::int64_t counted_bound(const PageSpec& spec) {
  std::int64_t bound = 0;
  // A count that reaches offset + kCountedAhead + 1 means rows lie beyond the counted window;
  // overflow gives the largest int64.
  if (__builtin_add_overflow(spec.offset, kCountedAhead + 1, &bound)) bound = std::numeric_limits<std::int64_t>::max();
  return bound;
}

json make_counted_page(json items, std::int64_t counted, const PageSpec& spec) {
  const std::int64_t bound = counted_bound(spec);
  const bool more = counted >= bound;
  // A count at or above the bound is reported as bound − 1, with "more" set to show the total is
  // capped.
  json out = make_page(std::move(items), more ? bound - 1 : counted, spec);
  out["more"] = more;
  return out;
}

RowsAhead rows_ahead(std::optional<std::int64_t> first) {
  // The largest count still leaves room for the row read beyond it.
  if (first) first = std::clamp<std::int64_t>(*first, 0, std::numeric_limits<std::int64_t>::max() - 1);
  return RowsAhead{first};
}

std::optional<std::int64_t> RowsAhead::read_limit() const {
  if (!first) return std::nullopt;
  // One row more than asked is read; finding it is what more reports.
  return *first + 1;
}

bool RowsAhead::more(std::size_t found) const { return first && found > static_cast<std::size_t>(*first); }

// Drops that extra row when it was found.
std::size_t RowsAhead::kept(std::size_t found) const { return more(found) ? static_cast<std::size_t>(*first) : found; }

RowsAhead::Figures RowsAhead::figures(std::size_t found) const {
  if (!more(found)) return Figures::Summed;
  // Summed when every found row is kept; otherwise Read for a count of 0 and Follow for any other.
  return *first == 0 ? Figures::Read : Figures::Follow;
}

}  // namespace kv
