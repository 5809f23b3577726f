#include "services/product_search.hpp"

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "money/money.hpp"
#include "money/text.hpp"

namespace kv {

namespace {

// Both statements read the same columns with the same joins ($1 = store) for
// the ids that the search functions of the schema find through the indexes
// (the policy keeps the login's own plans off them); the rows themselves are
// read under the business policy like any other. The name test inside uses
// the expression of the trigram index on product names; the typed text is not
// escaped, so "%" and "_" act as wildcards.
constexpr const char* kSearchProducts =
    "SELECT p.id, p.name, p.sku, p.barcode, p.price, p.unit, p.track_stock, p.sells_loose,\n"
    "       c.color AS category_color, COALESCE(s.quantity, 0) AS stock\n"
    "FROM pos.products p\n"
    "LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1\n"
    "LEFT JOIN pos.categories c ON c.id = p.category_id\n"
    "WHERE p.id = ANY(ARRAY(SELECT pos.search_product_ids($3, $4, $5)))\n"
    "  AND p.organization_id = $2 AND p.is_active\n"
    "ORDER BY p.name LIMIT $5";

// The first page by name needs no function: the business and the active
// flag are conditions the login's own plan may take to the index.
constexpr const char* kFirstProducts =
    "SELECT p.id, p.name, p.sku, p.barcode, p.price, p.unit, p.track_stock, p.sells_loose,\n"
    "       c.color AS category_color, COALESCE(s.quantity, 0) AS stock\n"
    "FROM pos.products p\n"
    "LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1\n"
    "LEFT JOIN pos.categories c ON c.id = p.category_id\n"
    "WHERE p.organization_id = $2 AND p.is_active AND ($3::bigint IS NULL OR p.category_id = $3)\n"
    "ORDER BY p.name LIMIT $4";

// Barcode first, then SKU in any case, each by equality on its own index.
constexpr const char* kScanProduct =
    "SELECT p.id, p.name, p.sku, p.barcode, p.price, p.unit, p.track_stock, p.sells_loose,\n"
    "       c.color AS category_color, COALESCE(s.quantity, 0) AS stock\n"
    "FROM pos.products p\n"
    "LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1\n"
    "LEFT JOIN pos.categories c ON c.id = p.category_id\n"
    "WHERE p.id = pos.scan_product_id($3) AND p.organization_id = $2 AND p.is_active";

PosProduct read_product(const pqxx::row& row) {
  PosProduct p;
  p.id = row["id"].as<std::int64_t>();
  p.name = row["name"].as<std::string>();
  p.sku = db::optional_text(row["sku"]);
  p.barcode = db::optional_text(row["barcode"]);
  p.price = to_cents(row["price"].c_str());
  p.unit = row["unit"].as<std::string>();
  p.track_stock = row["track_stock"].as<bool>();
  p.sells_loose = row["sells_loose"].as<bool>();
  p.category_color = db::optional_text(row["category_color"]);
  p.stock = to_thousandths(row["stock"].c_str());
  return p;
}

}  // namespace

json pos_product_json(const PosProduct& p) {
  json out = json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["sku"] = json_or_null(p.sku);
  out["barcode"] = json_or_null(p.barcode);
  out["price"] = p.price;
  out["unit"] = p.unit;
  out["track_stock"] = p.track_stock;
  out["sells_loose"] = p.sells_loose;
  out["category_color"] = json_or_null(p.category_color);
  out["stock"] = p.stock;
  return out;
}

Result<std::vector<PosProduct>> search_pos_products(pqxx::transaction_base& tx, std::int64_t org_id,
                                                    std::int64_t store_id, std::string_view text,
                                                    std::optional<std::int64_t> category_id, std::int64_t limit) {
  std::string term = trim(text);
  return with_pg([&]() -> Result<std::vector<PosProduct>> {
    auto rows = term.empty()
                    ? db::exec_prepared(tx, "pos_first_products", kFirstProducts, store_id, org_id, category_id, limit)
                    : db::exec_prepared(tx, "pos_search_products", kSearchProducts, store_id, org_id, term,
                                        category_id, limit);
    std::vector<PosProduct> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(read_product(row));
    return out;
  });
}

Result<std::optional<PosProduct>> scan_pos_product(pqxx::transaction_base& tx, std::int64_t org_id,
                                                   std::int64_t store_id, std::string_view code) {
  return with_pg([&]() -> Result<std::optional<PosProduct>> {
    auto rows = db::exec_prepared(tx, "pos_scan_product", kScanProduct, store_id, org_id, std::string(code));
    if (rows.empty()) return std::optional<PosProduct>{};
    return std::optional<PosProduct>{read_product(rows[0])};
  });
}

}  // namespace kv
