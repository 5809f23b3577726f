#pragma once
// Finding products at the point of sale: by typed text (name ignoring case
// and accents, SKU prefix, exact barcode) or by a scanned code. Only active
// products, each with its stock in the given store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

// The catalogue's text filter over `pos.products p` (the stock list and the
// count sheet), beside the point-of-sale search: $3 is the trimmed text,
// empty matching everything. The name matches ignoring case and accents, SKU
// and barcode ignoring case, each anywhere in the field; "%" and "_" typed in
// the text stay wildcards. The schema's id function applies the rule through
// the trigram indexes, which the policy keeps the login's own plans off.
inline constexpr std::string_view kCatalogueTextMatch =
    "($3 = '' OR p.id = ANY(ARRAY(SELECT pos.catalogue_product_ids($3))))";

// The rows of `pos.products p` after a given product in name order (the
// products' name index), the place a long list read in parts goes on from:
// `name` and `id` are the parameters that hold it, a NULL name reads from the
// start. The place is the name and id the last part showed, never looked up
// again: that product renamed or removed meanwhile moves it nowhere, so no
// row after it is skipped (renamed to a later name, it comes again there,
// with its id: the screens list a row once by its id). A literal, so that
// statements kept as literals can hold it too.
#define KV_AFTER_PRODUCT(name, id) "(" name "::text IS NULL OR (p.name, p.id) > (" name "::text, " id "::bigint))"

struct PosProduct {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> sku;
  std::optional<std::string> barcode;
  std::int64_t price = 0;  // cents
  std::string unit;
  bool track_stock = true;
  bool sells_loose = false;
  std::optional<std::string> category_color;
  std::int64_t stock = 0;  // thousandths in the store
};

json pos_product_json(const PosProduct& product);

// An empty (or blank) text lists the first products by name.
Result<std::vector<PosProduct>> search_pos_products(pqxx::transaction_base& tx, std::int64_t org_id,
                                                    std::int64_t store_id, std::string_view text,
                                                    std::optional<std::int64_t> category_id, std::int64_t limit);

// The product whose barcode is exactly `code` or whose SKU is `code` in any
// case; none when no active product matches.
Result<std::optional<PosProduct>> scan_pos_product(pqxx::transaction_base& tx, std::int64_t org_id,
                                                   std::int64_t store_id, std::string_view code);

}  // namespace kv
