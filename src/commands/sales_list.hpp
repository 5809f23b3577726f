#pragma once
// Reading sales back: the dates the sales views take, and a plain sales search
// for callers outside the command table (the self-test).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

// "YYYY-MM-DD" (blanks around allowed) as a calendar date; anything else,
// or nothing, gives no date.
std::optional<std::chrono::year_month_day> parse_opt_date(const std::optional<std::string>& text);
std::string date_text(std::chrono::year_month_day day);

// The digits of a search text, in order, read as one sale number; -1 when
// there are none or they do not fit (no sale has a negative number).
std::int64_t digits_number(std::string_view text);

struct SalesSearch {
  std::int64_t org_id = 0;
  std::optional<std::int64_t> store_id;
  std::string status;  // empty: any status
  std::optional<std::chrono::year_month_day> day;
  std::string text;  // matched against number, NCF and customer name
  std::int64_t limit = 30;
  std::int64_t offset = 0;
};

// The matching sales as SaleRecord objects, newest first.
Result<json> search_sales(db::Connection& conn, const SalesSearch& search);

}  // namespace kv
