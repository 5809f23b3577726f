// Stock of the session's store: levels with their valuation, the movement
// ledger of a period, and manual movements (in, out, adjust). Every change
// goes through the stock-movement service. Costs and values at cost reach
// only users who may see costs.
#include <algorithm>
#include <limits>

#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/shop_time.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/dates.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "reports/period.hpp"
#include "services/audit.hpp"
#include "services/inventory.hpp"
#include "services/product_search.hpp"

namespace kv::commands {

namespace {

constexpr const char* kCostPermission = "org.products.cost.view";

// More rows than this in a period are cut, newest kept.
constexpr std::int64_t kMovementLimit = 2000;
constexpr std::size_t kNoteChars = 200;

// $1 business, $2 store, $3 the text (the catalogue's text rule), $4 the
// filter (the schema's one test), $5 at most this many rows (NULL: every
// row), $6 and $7 the name and id of the row the list goes on after (NULL:
// from the start), in the list's order: the products' name-order index reads
// from there. A text's rows are those the schema's function gives, in the
// same order and no more than are shown, however many the text names.
const std::string kStockRows =
    "SELECT p.id, p.name, p.sku, p.barcode, p.unit, COALESCE(c.name, '—') AS category,\n"
    "       p.cost, p.price, p.min_stock, COALESCE(s.quantity, 0) AS quantity,\n"
    "       COALESCE(s.quantity, 0) * p.cost AS cost_value, COALESCE(s.quantity, 0) * p.price AS retail_value\n"
    "  FROM pos.products p\n"
    "  LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
    "  LEFT JOIN pos.categories c ON c.id = p.category_id\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock\n"
    "   AND inv.stock_filter_test($4, COALESCE(s.quantity, 0), p.min_stock)\n"
    "   AND ($3 = '' OR p.id = ANY(ARRAY(SELECT pos.stock_list_ids($3, $2, $4, $6, $7, $5::bigint))))\n"
    "   AND " KV_AFTER_PRODUCT("$6", "$7")
    "\n ORDER BY p.name, p.id\n LIMIT $5::bigint";

// Every stock row of the store whose product is active, tracked or not.
constexpr const char* kValuation =
    "SELECT COALESCE(SUM(s.quantity * p.cost), 0) AS cost_value,\n"
    "       COALESCE(SUM(s.quantity * p.price), 0) AS retail_value,\n"
    "       COALESCE(SUM(s.quantity), 0) AS units,\n"
    "       count(*) FILTER (WHERE s.quantity > 0) AS skus\n"
    "  FROM inv.stock s JOIN pos.products p ON p.id = s.product_id\n"
    " WHERE s.organization_id = $1 AND s.store_id = $2 AND p.is_active";

// The period's newest movements, at most the list's bound: $1 business, $2
// store, $3 and $4 the first and last day, $5 the product (NULL: every one),
// $6 the bound. Business days run from local midnight to local midnight; the
// bounds are written as instants so the time index serves the filter.
const std::string kPeriodNewest =
    "SELECT m.id, m.created_at FROM inv.movements m\n"
    " WHERE m.organization_id = $1 AND m.store_id = $2\n"
    "   AND m.created_at >= ($3::date)::timestamp" KV_AT_SHOP_TIME "\n"
    "   AND m.created_at < ($4::date + 1)::timestamp" KV_AT_SHOP_TIME "\n"
    "   AND ($5::bigint IS NULL OR m.product_id = $5)\n"
    " ORDER BY m.created_at DESC, m.id DESC LIMIT $6";

// The listed movements' rows, after the movement $7 (NULL: from the newest),
// at most $8 of them (NULL: every one). Parts read one after another never
// reach past the bound, whatever they ask.
const std::string kMovementRows =
    "SELECT m.id, m.created_at, m.product_id, p.name AS product_name, p.sku, m.kind, m.quantity,\n"
    "       m.balance_after, m.unit_cost, m.reference_type, m.reference_id, m.note, u.name AS user_name\n"
    "  FROM (" +
    kPeriodNewest +
    ") listed\n"
    "  JOIN inv.movements m ON m.id = listed.id\n"
    "  JOIN pos.products p ON p.id = m.product_id\n"
    "  LEFT JOIN core.users u ON u.id = m.user_id\n"
    " WHERE $7::bigint IS NULL\n"
    "    OR (listed.created_at, listed.id) < (SELECT a.created_at, a.id FROM inv.movements a WHERE a.id = $7)\n"
    " ORDER BY listed.created_at DESC, listed.id DESC\n"
    " LIMIT $8::bigint";

// The period's movements, counted up to the bound given as $6.
const std::string kPeriodCount = "SELECT count(*) FROM (" + kPeriodNewest + ") listed";

// The ledger's chosen product, active or not: its history outlives it.
constexpr const char* kLedgerProduct = "SELECT id, name, sku FROM pos.products WHERE id = $1 AND organization_id = $2";

// The product pickers' rows: $1 business, $2 store, $3 the id, the code or
// the text, $4 products that track no stock too (the ledger's filter), $5 at
// most this many rows. A product is picked by its id, by a scanned code as
// the till finds it, or by the text as the stock screen finds it.
const std::string kPickable =
    "SELECT p.id, p.name, p.sku, p.unit, p.cost, COALESCE(s.quantity, 0) AS stock\n"
    "  FROM pos.products p LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
    " WHERE p.organization_id = $1 AND p.is_active AND (p.track_stock OR $4)\n";
const std::string kPickableById = kPickable + "   AND p.id = $3 LIMIT $5";
const std::string kPickableByCode = kPickable + "   AND p.id = pos.scan_product_id($3) LIMIT $5";
// The schema's function gives only the first ids by name, so one letter
// typed at 100,000 products does not gather every match first.
const std::string kPickableByText =
    kPickable + "   AND p.id = ANY(ARRAY(SELECT pos.catalogue_first_ids($3, true, NOT $4, $5::int)))\n"
                " ORDER BY p.name, p.id\n LIMIT $5";
// A picker shows a few rows; the whole catalogue is never one answer.
constexpr std::int64_t kPickLimit = 60;

// Held (key share) before the stock row, so a product delete waits for the
// movement or goes first (services/lock_order.hpp).
constexpr const char* kProductCost =
    "SELECT cost FROM pos.products WHERE id = $1 AND organization_id = $2 FOR KEY SHARE";

json cost_or_null(bool sees_cost, const pqxx::field& f) { return sees_cost ? json(to_cents(f.c_str())) : json(nullptr); }

json stock_rows_json(const pqxx::result& result, bool sees_cost) {
  auto [id, name, sku, barcode, unit, category, cost, price, min_stock, quantity, cost_value, retail_value] =
      db::column_numbers(result, "id", "name", "sku", "barcode", "unit", "category", "cost", "price", "min_stock",
                         "quantity", "cost_value", "retail_value");
  json rows = reserved_array(result.size());
  for (const auto& row : result) {
    json out = reserved_object(12);
    out["id"] = row[id].as<std::int64_t>();
    out["name"] = row[name].as<std::string>();
    out["sku"] = json_or_null(db::optional_text(row[sku]));
    out["barcode"] = json_or_null(db::optional_text(row[barcode]));
    out["unit"] = row[unit].as<std::string>();
    out["category"] = row[category].as<std::string>();
    out["cost"] = cost_or_null(sees_cost, row[cost]);
    out["price"] = to_cents(row[price].c_str());
    out["min_stock"] = to_thousandths(row[min_stock].c_str());
    out["quantity"] = to_thousandths(row[quantity].c_str());
    out["cost_value"] = cost_or_null(sees_cost, row[cost_value]);
    out["retail_value"] = to_cents(row[retail_value].c_str());
    rows.push_back(std::move(out));
  }
  return rows;
}

json valuation_json(const pqxx::row& row, bool sees_cost) {
  json out = json::object();
  out["cost_value"] = cost_or_null(sees_cost, row["cost_value"]);
  out["retail_value"] = to_cents(row["retail_value"].c_str());
  // Whole units, truncated toward zero.
  out["units"] = to_thousandths(row["units"].c_str()) / 1000;
  out["skus"] = row["skus"].as<std::int64_t>();
  return out;
}

json movement_row_json(const pqxx::row& row, bool sees_cost) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["created_at"] = db::local_time_text(row["created_at"]);
  out["product_id"] = row["product_id"].as<std::int64_t>();
  out["product_name"] = row["product_name"].as<std::string>();
  out["sku"] = json_or_null(db::optional_text(row["sku"]));
  out["kind"] = row["kind"].as<std::string>();
  out["quantity"] = to_thousandths(row["quantity"].c_str());
  out["balance_after"] = to_thousandths(row["balance_after"].c_str());
  out["unit_cost"] = sees_cost ? json_or_null(db::optional_cents(row["unit_cost"])) : json(nullptr);
  out["reference_type"] = json_or_null(db::optional_text(row["reference_type"]));
  out["reference_id"] = json_or_null(db::optional_id(row["reference_id"]));
  out["note"] = json_or_null(db::optional_text(row["note"]));
  out["user_name"] = json_or_null(db::optional_text(row["user_name"]));
  return out;
}

// `first`: the screen's first rows, asked ahead of the whole list so they show
// while the rest is on its way. `afterName` and `afterId` (both or neither):
// the list goes on after that row, so a long list is read in parts the page
// takes in one at a time. The store's valuation sums the whole store, and no
// rows listed can give it (it counts products that track no stock, whatever
// the filter and search): it comes with the whole list, or alone with `first`
// 0, never with a part of the list, so the first rows never wait for it.
Result<json> inventory_list(CallContext& call, std::optional<std::string> filter, std::optional<std::string> q,
                            std::optional<std::int64_t> first, std::optional<std::string> after_name,
                            std::optional<std::int64_t> after_id) {
  const Session& session = call.user();
  bool sees_cost = session.has_permission(kCostPermission);
  std::string filter_text = filter.value_or("all");
  std::string text = trim(q.value_or(""));
  if (first) first = std::max<std::int64_t>(*first, 0);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json rows = stock_rows_json(
        tx.exec_params(kStockRows, session.org_id, session.store_id, text, filter_text, first, after_name,
                       after_id.value_or(0)),
        sees_cost);
    json out = json::object();
    out["rows"] = std::move(rows);
    if (!after_name && first.value_or(0) == 0)
      out["valuation"] = valuation_json(tx.exec_params1(kValuation, session.org_id, session.store_id), sees_cost);
    return out;
  });
}

// The filter's label: the product the ledger is for, null when it is not the business's.
json ledger_product_json(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t product_id) {
  auto found = tx.exec_params(kLedgerProduct, product_id, org_id);
  if (found.empty()) return nullptr;
  json p = json::object();
  p["id"] = found[0]["id"].as<std::int64_t>();
  p["name"] = found[0]["name"].as<std::string>();
  p["sku"] = json_or_null(db::optional_text(found[0]["sku"]));
  return p;
}

// `first`: the period's newest rows, asked ahead of the whole list so they
// show while the rest is on its way; the answer then says whether more are
// left (`more`) and how many the whole list holds (`count`). `afterId`: the
// list goes on after that movement, and the answer is that part's rows and
// `more` alone.
Result<json> inventory_movements(CallContext& call, std::optional<std::string> preset, std::optional<std::string> from,
                                 std::optional<std::string> to, std::optional<std::int64_t> product_id,
                                 std::optional<std::int64_t> first_rows, std::optional<std::int64_t> after_id) {
  const Session& session = call.user();
  bool sees_cost = session.has_permission(kCostPermission);
  auto [first_day, last_day] = reports::preset_range(preset.value_or("month"), from, to);
  std::string first = date_text(first_day);
  std::string last = date_text(last_day);
  const RowsAhead ahead = rows_ahead(first_rows);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto found = tx.exec_params(kMovementRows, session.org_id, session.store_id, first, last, product_id,
                                kMovementLimit, after_id, ahead.read_limit());
    const bool more = ahead.more(found.size());
    json rows = reserved_array(ahead.kept(found.size()));
    for (std::size_t i = 0; i < ahead.kept(found.size()); ++i)
      rows.push_back(movement_row_json(found[static_cast<pqxx::result::size_type>(i)], sees_cost));
    if (after_id) return json{{"rows", std::move(rows)}, {"more", more}};
    // One past the bound tells a cut list from a complete one.
    const auto period = tx.exec_params1(kPeriodCount, session.org_id, session.store_id, first, last, product_id,
                                        kMovementLimit + 1)[0]
                            .as<std::int64_t>();
    json out = json::object();
    out["from"] = first;
    out["to"] = last;
    out["rows"] = std::move(rows);
    out["product"] = product_id ? ledger_product_json(tx, session.org_id, *product_id) : json(nullptr);
    out["cut"] = period > kMovementLimit;
    if (ahead.first) {
      out["count"] = std::min(period, kMovementLimit);
      out["more"] = more;
    }
    return out;
  });
}

// Keys in ascending order.
json pickable_json(const pqxx::row& row, bool sees_cost) {
  json p = json::object();
  p["cost"] = cost_or_null(sees_cost, row["cost"]);
  p["id"] = row["id"].as<std::int64_t>();
  p["name"] = row["name"].as<std::string>();
  p["sku"] = json_or_null(db::optional_text(row["sku"]));
  p["stock"] = to_thousandths(row["stock"].c_str());
  p["unit"] = row["unit"].as<std::string>();
  return p;
}

// Products that track stock (`untracked`: every active one) for a picker:
// the one of `id`, else the one whose barcode or SKU is `code`, else the
// first `limit` whose name, SKU or barcode hold the text `q` (blank: the
// first by name).
Result<json> inventory_products(CallContext& call, std::optional<std::string> q, std::optional<std::int64_t> limit,
                                std::optional<std::int64_t> id, std::optional<std::string> code,
                                std::optional<bool> untracked) {
  const Session& session = call.user();
  bool sees_cost = session.has_permission(kCostPermission);
  std::int64_t rows = std::clamp<std::int64_t>(limit.value_or(kPickLimit), 0, kPickLimit);
  std::string scanned = trim(code.value_or(""));
  bool every = untracked.value_or(false);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto pick = [&](const std::string& sql, const auto& key) {
      return tx.exec_params(sql, session.org_id, session.store_id, key, every, rows);
    };
    pqxx::result found = id                  ? pick(kPickableById, *id)
                         : !scanned.empty() ? pick(kPickableByCode, scanned)
                                            : pick(kPickableByText, trim(q.value_or("")));
    json out = json::array();
    for (const auto& row : found) out.push_back(pickable_json(row, sees_cost));
    return out;
  });
}

}  // namespace

struct MoveInput {
  static constexpr std::string_view record_name = "struct MoveInput";
  std::int64_t product_id = 0;
  std::string kind;
  std::int64_t milli_qty = 0;
  std::optional<std::string> note;
};

inline void read_fields(FieldReader& in, MoveInput& m) {
  in.field("product_id", m.product_id);
  in.field("kind", m.kind);
  in.field("milli_qty", m.milli_qty);
  in.field("note", m.note);
}

namespace {

// Upper case as far as it can reach the three kinds: ASCII letters, and the
// few letters whose capitals are ASCII (ı → I, ſ → S, ﬅ and ﬆ → ST).
std::string movement_kind(std::string_view text) {
  std::string trimmed = trim(text);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    std::string_view rest = std::string_view(trimmed).substr(i);
    if (rest.starts_with("\xC4\xB1")) {  // ı
      out += 'I';
      ++i;
    } else if (rest.starts_with("\xC5\xBF")) {  // ſ
      out += 'S';
      ++i;
    } else if (rest.starts_with("\xEF\xAC\x85") || rest.starts_with("\xEF\xAC\x86")) {  // ﬅ ﬆ
      out += "ST";
      i += 2;
    } else {
      char c = trimmed[i];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// What a movement's key recorded: its kind and quantity (its request) and the
// stock it left (its answer).
std::string recorded_move_words(pqxx::transaction_base&, const RecordedAttempt& recorded, std::string_view locale) {
  const auto input = ArgKind<MoveInput>::read(recorded.facts["input"], "input");
  return i18n::t_with(locale, "inventory.move_attempt_recorded",
                      {{"kind", i18n::t(locale, "inventory.kinds." + movement_kind(input.kind))},
                       {"qty", format_quantity(input.milli_qty)},
                       {"level", format_quantity(recorded.answer.get<std::int64_t>())}});
}

Result<json> inventory_move(WriteCall& call, MoveInput input) {
  const Session& session = call.user();
  std::string kind = movement_kind(input.kind);
  if (auto fits = check_quantity(session.locale, input.milli_qty, 1); !fits) return std::unexpected(fits.error());
  if (kind != "IN" && kind != "OUT" && kind != "ADJUST")
    return std::unexpected(i18n::user_error(session.locale, "common.error"));
  auto note = trim_opt(input.note, kNoteChars);

  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto product = tx.exec_params(kProductCost, input.product_id, session.org_id);
    if (product.empty()) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
    std::int64_t cost = to_cents(product[0]["cost"].c_str());

    Result<std::int64_t> level;
    if (kind == "ADJUST") {
      level = set_stock_level(tx, session.org_id, session.store_id, input.product_id, input.milli_qty, "ADJUST",
                              std::nullopt, std::nullopt, note, session.user_id);
      // Set by hand even to the level it had: the shelf was looked at now.
      if (level)
        if (auto seen = observe_shelf(tx, session.store_id, input.product_id); !seen)
          return std::unexpected(seen.error());
    } else {
      std::int64_t signed_qty = kind == "IN" ? input.milli_qty : -input.milli_qty;
      level = apply_movement(tx, StockMovement{session.org_id, session.store_id, input.product_id, signed_qty, kind,
                                               cost, std::string("manual"), std::nullopt, note, session.user_id});
    }
    // A stock already near the largest figure cannot take more: said in words, not as a fault.
    if (!level && level.error().is(DbKind::OutOfRange))
      return std::unexpected(AppError::user(
          i18n::t_with(session.locale, "inventory.error_stock_range", {{"max", format_quantity(kMaxStockMilli)}})));
    if (!level) return std::unexpected(level.error());

    json after = json::object();
    after["quantity"] = thousandths_to_decimal(input.milli_qty);
    auto audited = audit_event_tx(tx, AuditEvent{.organization_id = session.org_id,
                                                 .actor_id = session.user_id,
                                                 .verb = "inventory." + lower_ascii(kind),
                                                 .entity_type = "product",
                                                 .entity_id = std::to_string(input.product_id),
                                                 .after = std::move(after)});
    if (!audited) return std::unexpected(audited.error());
    return json(*level);
  });
}

}  // namespace

void register_inventory_commands(CommandTable& table) {
  // A search too: the stock screen asks it at each key typed, before its whole list is in.
  table.add({.name = "inventory_list",
             .guard = Guard::permission("org.inventory.view"),
             .write = Write::none(),
             .search = true},
            {"filter", "q", "first", "afterName", "afterId"}, inventory_list);
  table.add({.name = "inventory_movements", .guard = Guard::permission("org.inventory.view"), .write = Write::none()},
            {"preset", "from", "to", "productId", "first", "afterId"}, inventory_movements);
  // Read by the ledger's filter as well as by the movement form.
  table.add({.name = "inventory_products",
             .guard = Guard::permission("org.inventory.view"),
             .write = Write::none(),
             .search = true},
            {"q", "limit", "id", "code", "untracked"}, inventory_products);
  table.add({.name = "inventory_move",
             .guard = Guard::permission("org.inventory.manage"),
             .write = Write::keyed({.facts = {"/input"}, .words = recorded_move_words})},
            {"input"}, inventory_move);
}

}  // namespace kv::commands
