#pragma once
// The statements of the sales list and the daily report. Days are business
// days: a day is the range of sold_at from local midnight to local midnight,
// so the (organization, store, sold_at) indexes serve the date filters.
#include <string>

#include "db/shop_time.hpp"
#include "services/payments.hpp"
#include "services/sale.hpp"
#include "services/sales_search.hpp"

namespace kv::sales_list_sql {

// What page and count share: $1 business, $2 seller (NULL: anyone), $3 status
// ('': any), $4..$5 first and last local day (NULL: open).
#define KV_SALES_LIST_FILTER                                                                        \
  " WHERE s.organization_id = $1\n"                                                                 \
  "   AND ($2::bigint IS NULL OR s.user_id = $2)\n"                                                 \
  "   AND ($3 = '' OR s.status = $3)\n"                                                             \
  "   AND ($4::date IS NULL OR s.sold_at >= $4::date::timestamp" KV_AT_SHOP_TIME ")\n"              \
  "   AND ($5::date IS NULL OR s.sold_at < ($5::date + 1)::timestamp" KV_AT_SHOP_TIME ")\n"

// The instants the first and last local day `first`..`last` span (NULL: open).
#define KV_SALES_LIST_SPAN(first, last) \
  first "::date::timestamp" KV_AT_SHOP_TIME ", (" last "::date + 1)::timestamp" KV_AT_SHOP_TIME

// The list covers every store of the business: each sale names its store.
// A page without a search text: $6 page size, $7 offset.
inline const std::string kSalesPage = naming_store(
    std::string(SALE_SELECT) + KV_SALES_LIST_FILTER " ORDER BY s.sold_at DESC, s.id DESC LIMIT $6 OFFSET $7");

// A search text names its sales through the schema's functions, which read
// the page's sales newest first and stop there, and count them only so far
// (`counted_bound`). The NCF, the number its digits make and the customers'
// names match; names without regard to case or accents, like every name
// search. $1 the text, $2 its number, $3 seller, $4 status, $5..$6 first and
// last day.
#define KV_SALES_SEARCH "$1, $2, $3, $4, " KV_SALES_LIST_SPAN("$5", "$6")
// The page: $7 business, $8 page size, $9 offset.
inline const std::string kSalesPageWithText =
    naming_store(std::string(SALE_SELECT) +
                 " WHERE s.organization_id = $7"
                 " AND s.id = ANY(ARRAY(SELECT pos.sales_list_ids(" KV_SALES_SEARCH ", $8, $9)))\n"
                 " ORDER BY s.sold_at DESC, s.id DESC");
// Its matches, counted up to $7.
inline constexpr const char* kCountSalesWithText = "SELECT pos.sales_list_count(" KV_SALES_SEARCH ", $7::bigint)";
// Without a search text the schema's function counts the session's business
// with the same tests, without testing the policy on every sale. $1 seller,
// $2 status, $3..$4 first and last day.
inline constexpr const char* kCountSales = "SELECT pos.count_sales($1, $2, " KV_SALES_LIST_SPAN("$3", "$4") ")";

#undef KV_SALES_SEARCH
#undef KV_SALES_LIST_SPAN
#undef KV_SALES_LIST_FILTER

// The day's completed sales of the store: $1 business, $2 store, $3 the day.
#define KV_DAILY_SALES                                                                    \
  " WHERE s.organization_id = $1 AND s.status = 'COMPLETED' AND s.store_id = $2\n"         \
  "   AND s.sold_at >= $3::date::timestamp" KV_AT_SHOP_TIME "\n"                           \
  "   AND s.sold_at < ($3::date + 1)::timestamp" KV_AT_SHOP_TIME "\n"
// $4: at most this many rows (NULL: the whole day); $5: after this sale of
// the day (NULL: from the day's first), so a long day is read in parts.
inline constexpr const char* kDailyRows =
    "SELECT s.id, s.number, s.sold_at, s.total, s.ncf, c.name AS customer,\n"
    "       COALESCE((SELECT string_agg(DISTINCT p.label, ', ') FROM pos.payments p WHERE p.sale_id = s.id), '')\n"
    "         AS payment\n"
    "  FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id\n" KV_DAILY_SALES
    "   AND ($5::bigint IS NULL OR (s.sold_at, s.number) > (SELECT a.sold_at, a.number FROM pos.sales a WHERE a.id = $5))\n"
    " ORDER BY s.sold_at, s.number\n"
    " LIMIT $4::bigint";
// The whole day's count and total, for an answer that carries its first rows only.
inline constexpr const char* kDailyTotals =
    "SELECT count(*) AS count, COALESCE(SUM(s.total), 0) AS total FROM pos.sales s\n" KV_DAILY_SALES;
// Money received for the day's sales per label, counted as the
// payment-methods report counts it; the whole adds up to the day's total.
inline constexpr const char* kDailyByLabel =
    "WITH counted_sales AS NOT MATERIALIZED (\n"
    "  SELECT s.id, s.due_total FROM pos.sales s\n" KV_DAILY_SALES
    "), received AS (" KV_PAYMENTS_COUNTED ")\n"
    "SELECT label, SUM(amount) AS total FROM received\n"
    " GROUP BY 1 ORDER BY total DESC";
#undef KV_DAILY_SALES

}  // namespace kv::sales_list_sql
