#pragma once
// The shop's figures read the plain way, from every row the answer is made
// of: what the indexed statements (commands/figures_sql.hpp) must answer, and
// what they cost before.

namespace kv::test {

// $1 business, $2 category or NULL.
inline constexpr const char* kPlainPriceSpan =
    "SELECT min(price) FILTER (WHERE price > 0), max(price), min(cost) FILTER (WHERE cost > 0),\n"
    "       max(cost) FILTER (WHERE cost > 0)\n"
    "  FROM pos.products WHERE organization_id = $1 AND is_active AND ($2::bigint IS NULL OR category_id = $2)";
// $1 business.
inline constexpr const char* kPlainMostLimit =
    "SELECT max(credit_limit) FROM pos.customers WHERE organization_id = $1 AND credit_limit > 0";
// $1 business, $2 store, $3 product or NULL.
inline constexpr const char* kPlainMostDelivered =
    "SELECT (SELECT max(quantity) FROM (SELECT quantity FROM inv.movements\n"
    "          WHERE organization_id = $1 AND store_id = $2 AND product_id = $3::bigint\n"
    "            AND kind IN ('IN', 'INITIAL', 'TRANSFER_IN') AND quantity > 0\n"
    "          ORDER BY created_at DESC LIMIT 20) o),\n"
    "       (SELECT max(quantity) FROM (SELECT quantity FROM inv.movements\n"
    "          WHERE organization_id = $1 AND store_id = $2 AND kind IN ('IN', 'INITIAL', 'TRANSFER_IN')\n"
    "            AND quantity > 0 ORDER BY created_at DESC LIMIT 200) a)";

}  // namespace kv::test
