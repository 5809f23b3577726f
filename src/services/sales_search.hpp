#pragma once
// Reading sales back outside the sales list: a plain sales search (the
// self-test reads it), and the sale number a search text names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/result>

#include "db/connection.hpp"
#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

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

// Rows of SALE_SELECT as SaleRecord objects, in order.
json sale_rows_json(const pqxx::result& rows);

// Numbers run per store, so a list that may hold sales of several stores
// names each sale's store. `sale_query` is SALE_SELECT with its filter, an
// order of newest first (s.sold_at DESC, s.id DESC) and its limit; the store
// is looked up for the listed rows only, and the order kept.
std::string naming_store(std::string_view sale_query);
// Rows of such a query as SaleRecord objects, each with its `store_name`.
json sale_rows_with_store_json(const pqxx::result& rows);

}  // namespace kv
