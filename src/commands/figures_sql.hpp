#pragma once
// The statements of the shop's figures (commands/figures.cpp): each reads
// the ends of an index, not the rows between them.

namespace kv::figures_sql {

// The lowest and highest price and cost (cost above 0: 0 is "not known") of
// the business's active products ($1); a category's ($2) through the indexes
// led by it.
#define KV_PRICE_SPAN(IN_CATEGORY)                                                                         \
  "SELECT (SELECT min(price) FROM pos.products\n"                                                          \
  "         WHERE organization_id = $1 AND is_active" IN_CATEGORY " AND price > 0) AS price_low,\n"       \
  "       (SELECT max(price) FROM pos.products\n"                                                          \
  "         WHERE organization_id = $1 AND is_active" IN_CATEGORY ") AS price_high,\n"                    \
  "       (SELECT min(cost) FROM pos.products\n"                                                           \
  "         WHERE organization_id = $1 AND is_active" IN_CATEGORY " AND cost > 0) AS cost_low,\n"         \
  "       (SELECT max(cost) FROM pos.products\n"                                                           \
  "         WHERE organization_id = $1 AND is_active" IN_CATEGORY " AND cost > 0) AS cost_high"
inline constexpr const char* kPriceSpanOfShop = KV_PRICE_SPAN("");
inline constexpr const char* kPriceSpanOfCategory = KV_PRICE_SPAN(" AND category_id = $2");
#undef KV_PRICE_SPAN

// The highest credit limit the business gives its customers ($1).
inline constexpr const char* kMostLimit =
    "SELECT max(credit_limit) AS most FROM pos.customers WHERE organization_id = $1 AND credit_limit > 0";

// The largest of the store's latest deliveries: of the product $3 (its last
// 20; none when NULL) and of any product (the store's last 200: the latest
// 200 of each kind of entry, merged). $1 business, $2 store.
#define KV_LATEST_OF_KIND(KIND)                                                                  \
  "(SELECT quantity, created_at FROM inv.movements\n"                                            \
  "            WHERE organization_id = $1 AND store_id = $2 AND kind = '" KIND "' AND quantity > 0\n" \
  "            ORDER BY created_at DESC LIMIT 200)"
inline constexpr const char* kMostDelivered =
    "SELECT (SELECT max(quantity) FROM (SELECT quantity FROM inv.movements\n"
    "          WHERE organization_id = $1 AND store_id = $2 AND product_id = $3::bigint\n"
    "            AND kind IN ('IN', 'INITIAL', 'TRANSFER_IN') AND quantity > 0\n"
    "          ORDER BY created_at DESC LIMIT 20) latest_own) AS product_most,\n"
    "       (SELECT max(quantity) FROM (SELECT quantity FROM (\n"
    "          " KV_LATEST_OF_KIND("IN") "\n"
    "          UNION ALL " KV_LATEST_OF_KIND("INITIAL") "\n"
    "          UNION ALL " KV_LATEST_OF_KIND("TRANSFER_IN") ") latest_of_kind\n"
    "          ORDER BY created_at DESC LIMIT 200) latest_any) AS store_most";
#undef KV_LATEST_OF_KIND

}  // namespace kv::figures_sql
