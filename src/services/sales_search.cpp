/*
 * Builds and runs the sales search over SALE_SELECT: a fixed filter with seven positional
 * parameters narrows by organization, optional store, status, shop-local day and a text pattern,
 * then pages newest first. Rows become JSON through sale_row_json, and naming_store wraps any sale
 * query so that sale_rows_with_store_json can add each row's store name.
 */
#include "services/sales_search.hpp"

#include <cctype>
#include <limits>

#include <pqxx/nontransaction>

#include "db/shop_time.hpp"
#include "money/dates.hpp"
#include "money/text.hpp"
#include "services/sale.hpp"

namespace kv {

namespace {

// Each optional filter is switched off by its own parameter: a null store or day, an empty status,
// or the pattern '%%' that blank text yields. A day runs from its midnight to the next one, both
// taken at shop time.
constexpr std::string_view kSearchSalesFilter =
    " WHERE s.organization_id = $1\n"
    "   AND ($2::bigint IS NULL OR s.store_id = $2)\n"
    "   AND ($3 = '' OR s.status = $3)\n"
    "   AND ($4::date IS NULL OR (s.sold_at >= $4::date::timestamp" KV_AT_SHOP_TIME "\n"
    "                             AND s.sold_at < ($4::date + 1)::timestamp" KV_AT_SHOP_TIME "))\n"
    "   AND ($5 = '%%' OR s.number::text LIKE $5 OR s.ncf ILIKE $5\n"
    "        OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower($5)))\n"
    " ORDER BY s.sold_at DESC, s.id DESC LIMIT $6 OFFSET $7";

constexpr std::string_view kNamingStore =
    "SELECT l.*, (SELECT st.name FROM core.stores st WHERE st.id = l.store_id) AS store_name FROM (\n";
constexpr std::string_view kNamingStoreEnd = "\n) l ORDER BY l.sold_at DESC, l.id DESC";

}  // namespace

// Digits are gathered from anywhere in the text and other characters are skipped, so "A-0042"
// gives 42. The check before each step keeps number*10+digit within int64, and overflow returns -1
// as no digit does.
std::int64_t digits_number(std::string_view text) {
  std::int64_t number = 0;
  bool any = false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) continue;
    any = true;
    if (number > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return -1;
    number = number * 10 + (c - '0');
  }
  return any ? number : -1;
}

json sale_rows_json(const pqxx::result& rows) {
  json items = json::array();
  for (const auto& row : rows) items.push_back(sale_row_json(row));
  return items;
}

// The sale query becomes subquery l, and its own LIMIT still applies inside it, so store names are
// read only for the kept rows. The outer ORDER BY restores newest first.
std::string naming_store(std::string_view sale_query) {
  std::string out(kNamingStore);
  out.append(sale_query);
  out.append(kNamingStoreEnd);
  return out;
}

json sale_rows_with_store_json(const pqxx::result& rows) {
  json items = json::array();
  for (const auto& row : rows) {
    json item = sale_row_json(row);
    item["store_name"] = row["store_name"].as<std::string>();
    items.push_back(std::move(item));
  }
  return items;
}

Result<json> search_sales(db::Connection& conn, const SalesSearch& search) {
  return with_pg([&]() -> Result<json> {
    pqxx::nontransaction tx(conn);
    // With a wildcard on each side, the text matches anywhere in the number, the NCF or the
    // unaccented lower-cased customer name.
    std::string pattern = "%" + trim(search.text) + "%";
    auto rows = tx.exec_params(std::string(SALE_SELECT) + std::string(kSearchSalesFilter), search.org_id, search.store_id, search.status,
                               opt_date_text(search.day), pattern, search.limit, search.offset);
    return sale_rows_json(rows);
  });
}

}  // namespace kv
