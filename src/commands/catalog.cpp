// The product catalogue and its categories: listing, reading, saving and
// deleting them, each change with its audit event.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/business_settings.hpp"
#include "services/inventory.hpp"
#include "services/pricing.hpp"
#include "services/product_search.hpp"

namespace kv::commands {

// The request product_save reads. With an id it updates that product, without one it creates a
// product. Money figures are whole cents, and min_stock and initial_stock use the same thousandths
// scale that thousandths_to_decimal writes for min_stock. tax_rate is a percentage; when absent,
// the business setting is used.
struct ProductInput {
  static constexpr std::string_view record_name = "struct ProductInput";
  std::optional<std::int64_t> id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> sku;
  std::optional<std::string> barcode;
  std::optional<std::string> unit;
  std::int64_t price = 0;
  std::int64_t cost = 0;
  std::optional<double> tax_rate;
  bool tax_included = true;
  bool track_stock = true;
  bool sells_loose = false;
  bool is_active = true;
  std::optional<std::int64_t> category_id;
  std::int64_t min_stock = 0;
  std::int64_t initial_stock = 0;
};

// price is read with field. cost, the four flags, min_stock and initial_stock use field_or_keep,
// so their member initialisers (cost 0, tax and stock flags true, sells_loose false) are the
// values they start from.
inline void read_fields(FieldReader& in, ProductInput& p) {
  in.field("id", p.id);
  in.field("name", p.name);
  in.field("description", p.description);
  in.field("sku", p.sku);
  in.field("barcode", p.barcode);
  in.field("unit", p.unit);
  in.field("price", p.price);
  in.field_or_keep("cost", p.cost);
  in.field("tax_rate", p.tax_rate);
  in.field_or_keep("tax_included", p.tax_included);
  in.field_or_keep("track_stock", p.track_stock);
  in.field_or_keep("sells_loose", p.sells_loose);
  in.field_or_keep("is_active", p.is_active);
  in.field("category_id", p.category_id);
  in.field_or_keep("min_stock", p.min_stock);
  in.field_or_keep("initial_stock", p.initial_stock);
}

// The request category_save reads. An id updates that category, none inserts one. category_save
// checks that sort fits in 32 bits and replaces any colour that is not hex with kDefaultColor.
struct CategoryInput {
  static constexpr std::string_view record_name = "struct CategoryInput";
  std::optional<std::int64_t> id;
  std::string name;
  std::optional<std::string> color;
  std::int64_t sort = 0;
  bool is_active = true;
};

inline void read_fields(FieldReader& in, CategoryInput& c) {
  in.field("id", c.id);
  in.field("name", c.name);
  in.field("color", c.color);
  in.field_or_keep("sort", c.sort);
  in.field_or_keep("is_active", c.is_active);
}

namespace {

// paginate receives this as the page size for products_list.
constexpr std::int64_t kProductPageSize = 25;
// Both name limits are counts of characters from char_count on the trimmed name, not byte lengths.
constexpr std::size_t kProductNameMax = 160;
constexpr std::size_t kCategoryNameMax = 80;
// Used when a category's colour is absent or fails is_hex_color.
constexpr const char* kDefaultColor = "#6c757d";
// This one right governs reading cost in product_json and product_get and changing it on update.
// create_product writes the input cost whoever calls.
constexpr const char* kCostPermission = "org.products.cost.view";

// ---- products -----------------------------------------------------------------

// $1 is always the session's store.
constexpr std::string_view PRODUCT_SELECT =
    "SELECT p.*, c.name AS category_name, c.color AS category_color, COALESCE(s.quantity, 0) AS stock\n"
    "FROM pos.products p\n"
    "LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1\n"
    "LEFT JOIN pos.categories c ON c.id = p.category_id";

// Appended to PRODUCT_SELECT, whose $1 is the store, so the product id is $2 and the business $3.
// A product of another business reads as not found.
constexpr std::string_view kWhereProduct = " WHERE p.id = $2 AND p.organization_id = $3";

// One page of the list: $1 the store, $2 the business, $3 the text, $4 the
// category or NULL, $5 the store whose low stock is asked or NULL, $6 and $7
// the page's size and offset. The schema's function reads the page's ids in
// the list's order and stops there, however many match.
const std::string kProductPage =
    std::string(PRODUCT_SELECT) +
    "\nWHERE p.id = ANY(ARRAY(SELECT pos.catalogue_list_ids($3, $4, $5, $6::int, $7::bigint)))"
    " AND p.organization_id = $2\nORDER BY p.is_active DESC, p.name, p.id";
// The list's matches, counted up to $5: $1 the text, $2 the category, $3 the low-stock store.
constexpr const char* kProductCount = "SELECT pos.catalogue_list_count($1, $2, $3, $4::bigint)";

// The SKU comparison ignores case, so "ab-1" and "AB-1" clash. $3 is the product's own id, so an
// update does not clash with itself. A new product passes NULL, which is compared as 0.
constexpr const char* kSkuTaken =
    "SELECT 1 FROM pos.products WHERE organization_id = $1 AND lower(sku) = lower($2) AND id <> COALESCE($3::bigint, "
    "0)";
// Unlike the SKU, barcodes are compared exactly, case included.
constexpr const char* kBarcodeTaken =
    "SELECT 1 FROM pos.products WHERE organization_id = $1 AND barcode = $2 AND id <> COALESCE($3::bigint, 0)";
// The foreign key alone would accept another business's category. Held
// (key share) until the save commits, so a category delete waits for it or
// goes first and the save finds the category gone.
constexpr const char* kCategoryOfBusiness =
    "SELECT 1 FROM pos.categories WHERE id = $1 AND organization_id = $2 FOR KEY SHARE";

// Locked so the price audited as "before" is the one this update replaces.
constexpr const char* kLockProduct =
    "SELECT price, cost FROM pos.products WHERE id = $1 AND organization_id = $2 FOR UPDATE";
// The business is part of the WHERE as well as the id, so an id from another business changes no
// row.
constexpr const char* kUpdateProduct =
    "UPDATE pos.products SET name = $1, sku = $2, barcode = $3, category_id = $4, cost = $5, price = $6, tax_rate = "
    "$7, tax_included = $8, unit = $9, track_stock = $10, sells_loose = $11, min_stock = $12, description = $13, "
    "is_active = $14, updated_at = now() WHERE id = $15 AND organization_id = $16";
// is_active is taken from the input here, while a new category is always inserted active.
constexpr const char* kInsertProduct =
    "INSERT INTO pos.products (organization_id, name, sku, barcode, category_id, cost, price, tax_rate, "
    "tax_included, unit, track_stock, sells_loose, min_stock, description, is_active) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11, $12, $13, $14, $15) RETURNING id";

// Before the stock rows the cascade removes: every command that moves a
// product's stock holds the product first (services/lock_order.hpp).
constexpr const char* kLockProductForDelete =
    "SELECT 1 FROM pos.products WHERE id = $1 AND organization_id = $2 FOR UPDATE";
// Counts sale lines of the product within the business. One is enough to refuse the delete.
constexpr const char* kProductSaleLines =
    "SELECT count(*) FROM pos.sale_items WHERE product_id = $1 AND organization_id = $2";
constexpr const char* kDeleteProduct = "DELETE FROM pos.products WHERE id = $1 AND organization_id = $2";

// ---- categories ---------------------------------------------------------------

constexpr const char* kListCategories =
    "SELECT c.id, c.name, c.color, c.sort, c.is_active,\n"
    "       (SELECT count(*) FROM pos.products p WHERE p.category_id = c.id) AS product_count\n"
    "FROM pos.categories c WHERE c.organization_id = $1 ORDER BY c.sort, c.name";
// is_active is fixed to true, so a new category ignores the input's flag.
constexpr const char* kInsertCategory =
    "INSERT INTO pos.categories (organization_id, name, color, sort, is_active) VALUES ($1, $2, $3, $4, true) "
    "RETURNING id";
// The business check sits in the WHERE, so updating another business's category touches no row and
// reads as not found.
constexpr const char* kUpdateCategory =
    "UPDATE pos.categories SET name = $1, color = $2, sort = $3, is_active = $4, updated_at = now() "
    "WHERE id = $5 AND organization_id = $6";
// Locks the category before its products are counted, which the key-share lock in
// kCategoryOfBusiness waits on.
constexpr const char* kLockCategory =
    "SELECT 1 FROM pos.categories WHERE id = $1 AND organization_id = $2 FOR UPDATE";
// Counts every product in the category, active or not.
constexpr const char* kCategoryProducts =
    "SELECT count(*) FROM pos.products WHERE category_id = $1 AND organization_id = $2";
constexpr const char* kDeleteCategory = "DELETE FROM pos.categories WHERE id = $1 AND organization_id = $2";

// Shorthand for a localised user error in the session's locale.
AppError user_error(const Session& session, std::string_view key) { return i18n::user_error(session.locale, key); }

// The entity id is stored as text. Before and after are optional, and the last AuditEvent field is
// always left empty here.
AuditEvent catalogue_event(const Session& session, std::string verb, std::string entity, std::int64_t id,
                           std::optional<json> before = std::nullopt, std::optional<json> after = std::nullopt) {
  return AuditEvent{session.org_id, session.user_id, std::move(verb), std::move(entity), std::to_string(id),
                    std::move(before), std::move(after), std::nullopt};
}

// The audit payload for saves, carrying only the saved name.
json name_only(const std::string& name) {
  json out = json::object();
  out["name"] = name;
  return out;
}

// Cost is only for those who may see it; everyone else reads null.
json product_json(const pqxx::row& row, bool show_cost) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["name"] = row["name"].as<std::string>();
  out["sku"] = json_or_null(db::optional_text(row["sku"]));
  out["barcode"] = json_or_null(db::optional_text(row["barcode"]));
  out["category_id"] = json_or_null(db::optional_id(row["category_id"]));
  out["category_name"] = json_or_null(db::optional_text(row["category_name"]));
  out["category_color"] = json_or_null(db::optional_text(row["category_color"]));
  out["description"] = json_or_null(db::optional_text(row["description"]));
  // Without the cost right the key is still present, with a null value.
  out["cost"] = show_cost ? json(to_cents(row["cost"].c_str())) : json(nullptr);
  out["price"] = to_cents(row["price"].c_str());
  // The column's text is read on the two-place money scale and divided by 100, so a stored 19.00
  // reads as 1900 and is sent as 19.0.
  out["tax_rate"] = static_cast<double>(to_cents(row["tax_rate"].c_str())) / 100.0;
  out["tax_included"] = row["tax_included"].as<bool>();
  out["unit"] = row["unit"].as<std::string>();
  out["track_stock"] = row["track_stock"].as<bool>();
  out["sells_loose"] = row["sells_loose"].as<bool>();
  // min_stock and stock are sent in thousandths, the scale thousandths_to_decimal writes them back
  // with.
  out["min_stock"] = to_thousandths(row["min_stock"].c_str());
  out["is_active"] = row["is_active"].as<bool>();
  // stock comes from the COALESCE in PRODUCT_SELECT, so a product with no stock row in this store
  // reads 0.
  out["stock"] = to_thousandths(row["stock"].c_str());
  return out;
}

// The rate in hundredths of a percent: the input's, else the business's
// (its setting, or the default); rounded half to even. Nothing when
// numeric(5,2) cannot hold it.
std::optional<std::int64_t> product_tax_rate(const std::optional<double>& input, const json& settings) {
  // An explicit input rate wins even when it is 0. Only an absent one falls back to the business
  // settings.
  double rate = input ? *input : read_business_settings(settings).tax_rate;
  // NaN, infinities and magnitudes of 1000 or more cannot fit numeric(5,2) in any rounding, so
  // they are refused before formatting.
  if (!std::isfinite(rate) || std::fabs(rate) >= 1000) return std::nullopt;
  char text[64];
  // The fixed format keeps exponent notation out of the text decimal_to_scaled reads. 19.5 becomes
  // "19.5", which reads as 1950 hundredths.
  auto written = std::to_chars(text, text + sizeof text, rate, std::chars_format::fixed);
  if (written.ec != std::errc{}) return std::int64_t{0};
  std::int64_t hundredths = decimal_to_scaled(std::string_view(text, written.ptr), 2);
  // Rounding can push a value below 1000 up to the limit: 999.999 becomes 100000 hundredths, that
  // is 1000.00, and is refused like 1000 itself.
  if (hundredths >= 100'000 || hundredths <= -100'000) return std::nullopt;
  return hundredths;
}

// What product_save writes, checked and normalised before any database work.
struct ProductValues {
  // The trimmed name. product_values ensures it has between 1 and kProductNameMax characters.
  std::string name;
  std::optional<std::string> sku;
  std::optional<std::string> barcode;
  std::optional<std::string> description;
  std::string unit;
  std::string tax_rate;  // decimal text
  // Clamped at 0, so a negative minimum is stored as 0 rather than refused.
  std::int64_t min_stock = 0;
};

// All checks that need no database run here, before product_save opens its transaction, so bad
// input never starts one.
Result<ProductValues> product_values(const ProductInput& in, const Session& session) {
  ProductValues v;
  v.name = trim(in.name);
  std::size_t chars = char_count(v.name);
  if (chars == 0) return std::unexpected(user_error(session, "validation.required_fields"));
  if (chars > kProductNameMax) return std::unexpected(i18n::too_long(session.locale, kProductNameMax));
  // Negative price or cost is refused, unlike negative min_stock, which the next line clamps.
  if (in.price < 0 || in.cost < 0) return std::unexpected(i18n::below(session.locale, "0"));
  v.min_stock = std::max<std::int64_t>(0, in.min_stock);
  // A negative initial_stock passes this check. create_product then records no stock movement for
  // it.
  if (in.price > kMaxFigure || in.cost > kMaxFigure || v.min_stock > kMaxFigure || in.initial_stock > kMaxFigure)
    return std::unexpected(figure_out_of_range(session.locale));
  auto rate = product_tax_rate(in.tax_rate, session.settings);
  if (!rate) {
    // The sign chooses the message. An input of 1200 gets the maximum 999.99, -1200 gets the
    // minimum -999.99. An absent input counts as 0, so an out-of-range business setting gets the
    // maximum message.
    bool high = in.tax_rate.value_or(0) >= 0;
    return std::unexpected(AppError::user(i18n::t_with(session.locale, high ? "validation.max" : "validation.min",
                                                       {{"n", high ? "999.99" : "-999.99"}})));
  }
  // The hundredths go through the same two-place decimal formatting as cents, which the numeric
  // tax_rate column takes.
  v.tax_rate = cents_to_decimal(*rate);
  // The numbers are the limits passed to trim_opt: 60 for SKU and barcode, 10 for unit, 2000 for
  // description.
  v.sku = trim_opt(in.sku, 60);
  v.barcode = trim_opt(in.barcode, 60);
  // A unit that trim_opt returns as empty falls back to "UND".
  v.unit = trim_opt(in.unit, 10).value_or("UND");
  v.description = trim_opt(in.description, 2000);
  return v;
}

// A category this business had, deleted while a product was saved into it,
// is refused by name; an id it never had is no choice at all.
AppError category_refusal(pqxx::transaction_base& tx, const Session& session, std::int64_t category_id) {
  // The name comes from the category's audit trail. Without one, the id counts as never belonging
  // to this business.
  auto name = last_audited_name(tx, session.org_id, "category", category_id);
  if (!name) return user_error(session, "validation.in");
  return AppError::user(i18n::t_with(session.locale, "catalog.category_gone", {{"category", *name}}));
}

// SKU and barcode unique within the business, and the category its own.
Result<void> check_product_refs(pqxx::transaction_base& tx, const ProductInput& in, const ProductValues& v,
                                const Session& session) {
  // Each uniqueness check runs only when the trimmed value is present, so products without SKU or
  // barcode never clash.
  if (v.sku && !tx.exec_params(kSkuTaken, session.org_id, *v.sku, in.id).empty())
    return std::unexpected(user_error(session, "catalog.sku_taken"));
  if (v.barcode && !tx.exec_params(kBarcodeTaken, session.org_id, *v.barcode, in.id).empty())
    return std::unexpected(user_error(session, "catalog.barcode_taken"));
  // An absent category is allowed. A present one must belong to the business and is locked by the
  // query until commit.
  if (in.category_id && tx.exec_params(kCategoryOfBusiness, *in.category_id, session.org_id).empty())
    return std::unexpected(category_refusal(tx, session, *in.category_id));
  return {};
}

Result<json> update_product(pqxx::transaction_base& tx, const ProductInput& in, const ProductValues& v,
                            const Session& session) {
  // product_save calls this only when the input has an id, so the dereference always has a value.
  std::int64_t id = *in.id;
  // The lock also scopes the product to the business. An empty result means unknown or another
  // business's.
  auto locked = tx.exec_params(kLockProduct, id, session.org_id);
  if (locked.empty()) return std::unexpected(user_error(session, "common.not_found"));
  // Read under the lock, so the before price in the audit event is the price this update replaces.
  std::int64_t old_price = to_cents(locked[0]["price"].c_str());
  // Someone who cannot see the cost cannot change it either.
  std::int64_t cost = session.has_permission(kCostPermission) ? in.cost : to_cents(locked[0]["cost"].c_str());
  // The parameters follow kUpdateProduct's order, $1 to $16. The id and business come last, for
  // the WHERE.
  auto touched = tx.exec_params0(kUpdateProduct, v.name, v.sku, v.barcode, in.category_id, cents_to_decimal(cost),
                                 cents_to_decimal(in.price), v.tax_rate, in.tax_included, v.unit, in.track_stock,
                                 in.sells_loose, thousandths_to_decimal(v.min_stock), v.description, in.is_active, id,
                                 session.org_id);
  if (touched.affected_rows() == 0) return std::unexpected(user_error(session, "common.not_found"));
  // Only a real change gets a price event. From 1000 to 1200 cents, before and after carry the two
  // prices as decimal text.
  if (old_price != in.price) {
    json before = json::object(), after = json::object();
    before["price"] = cents_to_decimal(old_price);
    after["price"] = cents_to_decimal(in.price);
    if (auto ok = audit_event_tx(tx, catalogue_event(session, "product.price_changed", "product", id,
                                                     std::move(before), std::move(after)));
        !ok)
      return std::unexpected(ok.error());
  }
  // An update is always audited, price change or not, with only the new name as its after payload.
  if (auto ok = audit_event_tx(tx, catalogue_event(session, "product.updated", "product", id, std::nullopt,
                                                   name_only(v.name)));
      !ok)
    return std::unexpected(ok.error());
  return json(id);
}

Result<json> create_product(pqxx::transaction_base& tx, const ProductInput& in, const ProductValues& v,
                            const Session& session) {
  std::int64_t id = tx.exec_params1(kInsertProduct, session.org_id, v.name, v.sku, v.barcode, in.category_id,
                                    cents_to_decimal(in.cost), cents_to_decimal(in.price), v.tax_rate,
                                    in.tax_included, v.unit, in.track_stock, in.sells_loose,
                                    thousandths_to_decimal(v.min_stock), v.description, in.is_active)[0]
                        .as<std::int64_t>();
  if (auto ok = audit_event_tx(tx, catalogue_event(session, "product.created", "product", id, std::nullopt,
                                                   name_only(v.name)));
      !ok)
    return std::unexpected(ok.error());
  // An opening stock movement is written only on creation, and only for tracked products with at
  // least one thousandth. A zero or negative initial_stock writes nothing.
  if (in.initial_stock >= 1 && in.track_stock) {
    StockMovement opening{.organization_id = session.org_id,
                          .store_id = session.store_id,
                          .product_id = id,
                          .quantity = in.initial_stock,
                          .kind = "INITIAL",
                          .unit_cost = in.cost,
                          .reference_type = "product",
                          .reference_id = id,
                          .note = std::nullopt,
                          .user_id = session.user_id};
    // The movement is costed at the input cost. Its error ends the save like any other failure in
    // this transaction.
    if (auto moved = apply_movement(tx, opening); !moved) return std::unexpected(moved.error());
  }
  return json(id);
}

// Order: validate without the database, then in one transaction check SKU, barcode and category,
// then update or insert. The checks' locks hold until commit.
Result<json> product_save(WriteCall& call, ProductInput input) {
  const Session& session = call.user();
  auto values = product_values(input, session);
  if (!values) return std::unexpected(values.error());
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    if (auto ok = check_product_refs(tx, input, *values, session); !ok) return std::unexpected(ok.error());
    return input.id ? update_product(tx, input, *values, session) : create_product(tx, input, *values, session);
  });
}

Result<json> product_get(CallContext& call, std::int64_t id) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    // The store comes first because PRODUCT_SELECT's stock join uses $1.
    auto rows = tx.exec_params(std::string(PRODUCT_SELECT) + std::string(kWhereProduct), session.store_id, id,
                               session.org_id);
    if (rows.empty()) return std::unexpected(user_error(session, "common.not_found"));
    return product_json(rows[0], session.has_permission(kCostPermission));
  });
}

Result<json> products_list(CallContext& call, std::optional<std::string> q, std::optional<std::int64_t> category_id,
                           std::optional<bool> low, std::optional<std::int64_t> page) {
  const Session& session = call.user();
  // An absent query becomes empty text, which is passed to the schema functions like any other
  // search.
  std::string text = trim(q.value_or(""));
  bool low_only = low.value_or(false);
  PageSpec paging = paginate(page, kProductPageSize);
  bool show_cost = session.has_permission(kCostPermission);
  std::optional<std::int64_t> low_store;
  // The low-stock filter is NULL unless asked for, and then only looks at the session's store.
  if (low_only) low_store = session.store_id;
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json items = json::array();
    // Parameters follow kProductPage's order: store, business, text, category, low-stock store,
    // limit, offset.
    for (const auto& row : tx.exec_params(kProductPage, session.store_id, session.org_id, text, category_id, low_store,
                                          paging.limit, paging.offset))
      items.push_back(product_json(row, show_cost));
    // The count runs separately and is capped by counted_bound, so make_counted_page may receive a
    // bounded total rather than the exact one.
    std::int64_t counted =
        tx.exec_params1(kProductCount, text, category_id, low_store, counted_bound(paging))[0].as<std::int64_t>();
    return make_counted_page(std::move(items), counted, paging);
  });
}

// A sold product stays, so its sale lines keep pointing at it; it is
// deactivated instead.
Result<json> product_delete(WriteCall& call, std::int64_t id) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    // Locking the product first follows the lock order described above kLockProductForDelete,
    // ahead of the stock rows the delete cascades to.
    if (tx.exec_params(kLockProductForDelete, id, session.org_id).empty())
      return std::unexpected(user_error(session, "common.not_found"));
    // Any sale line refuses the delete with catalog.product_in_use. The count runs while the
    // product is locked.
    if (tx.exec_params1(kProductSaleLines, id, session.org_id)[0].as<std::int64_t>() >= 1)
      return std::unexpected(user_error(session, "catalog.product_in_use"));
    if (tx.exec_params0(kDeleteProduct, id, session.org_id).affected_rows() == 0)
      return std::unexpected(user_error(session, "common.not_found"));
    // Delete events carry neither before nor after, only the entity and id.
    if (auto ok = audit_event_tx(tx, catalogue_event(session, "product.deleted", "product", id)); !ok)
      return std::unexpected(ok.error());
    return json(nullptr);
  });
}

// ---- categories ---------------------------------------------------------------

// A colour reaches the screens' style attributes, so only a hex colour is kept.
bool is_hex_color(const std::string& color) {
  // regex_match must match the whole string: "#", then 3, 4, 6 or 8 hex digits. "#fff" and
  // "#6c757d" are kept. "red", "#ff" and "#fff; x" fall back to the default.
  static const std::regex hex("#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})");
  return std::regex_match(color, hex);
}

// Every login may list categories. The order is sort, then name, and the counts include inactive
// products.
Result<json> categories_list(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::array();
    for (const auto& row : tx.exec_params(kListCategories, session.org_id)) {
      json c = json::object();
      c["id"] = row["id"].as<std::int64_t>();
      c["name"] = row["name"].as<std::string>();
      c["color"] = row["color"].as<std::string>();
      c["sort"] = row["sort"].as<std::int64_t>();
      c["is_active"] = row["is_active"].as<bool>();
      c["product_count"] = row["product_count"].as<std::int64_t>();
      out.push_back(std::move(c));
    }
    return out;
  });
}

Result<json> category_save(WriteCall& call, CategoryInput input) {
  const Session& session = call.user();
  // The sort must fit in 32 bits. 3000000000 is refused as an invalid "input.sort" argument before
  // any database work.
  if (input.sort < INT32_MIN || input.sort > INT32_MAX)
    return std::unexpected(AppError::user(argument_error_text(
        call.command, ArgumentError{ArgumentError::What::Invalid, "input.sort", "integer"})));
  std::string name = trim(input.name);
  std::size_t chars = char_count(name);
  // An empty name and one over 80 characters both get the required-fields message.
  if (chars == 0 || chars > kCategoryNameMax)
    return std::unexpected(user_error(session, "validation.required_fields"));
  // A bad colour is replaced, not refused, so the save still succeeds with the default grey.
  std::string color = input.color && is_hex_color(*input.color) ? *input.color : kDefaultColor;
  // The change and its audit event commit together.
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    std::int64_t id = 0;
    // On update the input's is_active is written. On insert it is ignored.
    if (input.id) {
      id = *input.id;
      if (tx.exec_params0(kUpdateCategory, name, color, input.sort, input.is_active, id, session.org_id)
              .affected_rows() == 0)
        return std::unexpected(user_error(session, "common.not_found"));
    } else {
      id = tx.exec_params1(kInsertCategory, session.org_id, name, color, input.sort)[0].as<std::int64_t>();
    }
    // Create and update share a single "category.saved" verb. The event does not tell them apart.
    if (auto ok = audit_event_tx(tx, catalogue_event(session, "category.saved", "category", id, std::nullopt,
                                                     name_only(name)));
        !ok)
      return std::unexpected(ok.error());
    return json(id);
  });
}

Result<json> category_delete(WriteCall& call, std::int64_t id) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    if (tx.exec_params(kLockCategory, id, session.org_id).empty())
      return std::unexpected(user_error(session, "common.not_found"));
    // Any product in the category, active or not, blocks the delete. It must be moved or deleted
    // first.
    if (tx.exec_params1(kCategoryProducts, id, session.org_id)[0].as<std::int64_t>() >= 1)
      return std::unexpected(user_error(session, "catalog.category_in_use"));
    if (tx.exec_params0(kDeleteCategory, id, session.org_id).affected_rows() == 0)
      return std::unexpected(user_error(session, "common.not_found"));
    if (auto ok = audit_event_tx(tx, catalogue_event(session, "category.deleted", "category", id)); !ok)
      return std::unexpected(ok.error());
    return json(nullptr);
  });
}

}  // namespace

// Each command's argument names map in order onto its function's parameters after the call
// context. Only categories_list needs just a login, not a permission.
void register_catalog_commands(CommandTable& table) {
  table.add({.name = "products_list",
             .guard = Guard::permission("org.products.view"),
             .write = Write::none(),
             .search = true},
            {"q", "categoryId", "low", "page"}, products_list);
  table.add({.name = "product_get", .guard = Guard::permission("org.products.view"), .write = Write::none()}, {"id"},
            product_get);
  table.add({.name = "product_save",
             .guard = Guard::permission("org.products.manage"),
             .write = Write::keyed({.named = "/input/name"})},
            {"input"}, product_save);
  table.add({.name = "product_delete", .guard = Guard::permission("org.products.manage"), .write = Write::keyed()},
            {"id"}, product_delete);
  table.add({.name = "categories_list", .guard = Guard::login(), .write = Write::none()}, {}, categories_list);
  table.add({.name = "category_save",
             .guard = Guard::permission("org.categories.manage"),
             .write = Write::keyed({.named = "/input/name"})},
            {"input"}, category_save);
  table.add({.name = "category_delete", .guard = Guard::permission("org.categories.manage"), .write = Write::keyed()},
            {"id"}, category_delete);
}

}  // namespace kv::commands
