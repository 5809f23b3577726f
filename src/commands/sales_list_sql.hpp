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

// A search text ($6 the pattern, $7 the number its digits make) names its
// sales through the schema's function, which finds the NCFs, the number and
// the customers' names through their indexes and then those customers' sales
// through the (business, customer) index: nothing here reads every sale. Names
// match without regard to case or accents, like every name search.
#define KV_SALES_LIST_TEXT "   AND s.id = ANY(ARRAY(SELECT pos.sales_list_matching_ids($6, $7)))\n"

// The list covers every store of the business: each sale names its store.
// A page without a search text: $6 page size, $7 offset.
inline const std::string kSalesPage = naming_store(
    std::string(SALE_SELECT) + KV_SALES_LIST_FILTER " ORDER BY s.sold_at DESC, s.id DESC LIMIT $6 OFFSET $7");
// A page with one: $8 page size, $9 offset. Every matching sale is read to
// sort them anyway, so each row also says how many matched ("matched"): the
// count needs no second search.
inline const std::string kSalesPageWithText =
    naming_store(std::string("SELECT m.*, count(*) OVER () AS matched FROM (\n") + SALE_SELECT +
                 KV_SALES_LIST_FILTER KV_SALES_LIST_TEXT ") m ORDER BY m.sold_at DESC, m.id DESC LIMIT $8 OFFSET $9");
// For a page past the end, which has no row to say it.
inline constexpr const char* kCountSalesWithText = "SELECT count(*) FROM pos.sales s" KV_SALES_LIST_FILTER KV_SALES_LIST_TEXT;
// Without a search text the schema's function counts the session's business
// with the same tests, without testing the policy on every sale. $1 seller,
// $2 status, $3..$4 first and last day.
inline constexpr const char* kCountSales =
    "SELECT pos.count_sales($1, $2, $3::date::timestamp" KV_AT_SHOP_TIME ",\n"
    "                       ($4::date + 1)::timestamp" KV_AT_SHOP_TIME ")";

#undef KV_SALES_LIST_TEXT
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
