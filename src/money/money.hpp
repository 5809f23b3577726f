#pragma once
// Money is a signed count of cents and a quantity a signed count of
// thousandths, everywhere in C++; decimals exist only in SQL and in text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace kv {

// A decimal as PostgreSQL writes a numeric ("-12.345"), scaled by 10^scale and
// rounded half to even; anything unreadable or out of range gives 0.
std::int64_t decimal_to_scaled(std::string_view decimal, int scale);
inline std::int64_t to_cents(std::string_view decimal) { return decimal_to_scaled(decimal, 2); }
inline std::int64_t to_thousandths(std::string_view decimal) { return decimal_to_scaled(decimal, 3); }
// A decimal read as a double ("18.50" → 18.5) whatever the process locale
// (a tax rate); anything unreadable gives 0.
double decimal_to_double(std::string_view decimal);

// The exact decimal text of cents ("12.50") or thousandths ("1.500"), for SQL
// parameters and audit values.
std::string cents_to_decimal(std::int64_t cents);
std::string thousandths_to_decimal(std::int64_t milli);

std::string thousandths_to_text(std::int64_t milli);
std::string format_money(std::int64_t cents);
// A quantity for a sentence, grouped as money is: 74600012500 → "74,600,012.5".
std::string format_quantity(std::int64_t milli);

// Shown at the shop's fixed offset, UTC−4.
std::string format_datetime(std::chrono::sys_seconds t);
std::string format_date(std::chrono::sys_seconds t);
// Today's business date (UTC − 4 h) as "YYYY-MM-DD".
std::string business_today();

struct PageSpec {
  std::int64_t page;
  std::int64_t offset;
  std::int64_t limit;
};
PageSpec paginate(std::optional<std::int64_t> requested, std::int64_t page_size);
std::int64_t page_count(std::int64_t total, std::int64_t page_size);
json make_page(json items, std::int64_t total, const PageSpec& spec);

// A searched list counts its matches only so far past the page shown: the
// rows never wait for a count of every match. The count statement reads up
// to `counted_bound(spec)` rows; a list that reaches it answers the page with
// `total` = that many less one and `more` true ("more than total").
inline constexpr std::int64_t kCountedAhead = 1000;
std::int64_t counted_bound(const PageSpec& spec);
json make_counted_page(json items, std::int64_t counted, const PageSpec& spec);

// A long list read in parts: the first `first` rows (none: the whole list),
// read with one row more so the answer can say whether more are left.
struct RowsAhead {
  std::optional<std::int64_t> first;
  // The rows a statement reads: one more than kept; none: every row.
  std::optional<std::int64_t> read_limit() const;
  // Of `found` rows read, those answered.
  std::size_t kept(std::size_t found) const;
  // Whether rows beyond those answered are left.
  bool more(std::size_t found) const;

  // Where the whole list's figures (its totals, its count) come from in an
  // answer that read `found` rows. A first part never waits for a statement
  // over the whole list: it sums its own rows when they are the whole list,
  // and otherwise its figures follow, asked alone with `first` 0 (which reads
  // them and lists no row). A whole answer sums its rows.
  enum class Figures { Summed, Read, Follow };
  Figures figures(std::size_t found) const;
};
RowsAhead rows_ahead(std::optional<std::int64_t> first);

}  // namespace kv
