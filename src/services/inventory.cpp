/*
 * Applies signed stock movements to a store's per-product levels and logs each movement with the
 * balance it left. stock_moves_ctes renders one CTE chain, which checkout embeds in its numbering
 * statement and apply_movements runs alone. stock_lines_json sorts the lines by product so that
 * the upserts lock stock rows in product order. set_stock_level locks a row first, creating it at
 * zero if needed, then reads the level and applies only the difference. The other helpers read a
 * level, check a quantity's range, or stamp a shelf observation.
 */
#include "services/inventory.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <pqxx/nontransaction>

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "json/strict.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

// The lines' stock rows are upserted in product order (every writer locks
// them in that order, so two never wait for each other in a circle); each
// answers the level including its own lines and every movement committed
// before. A movement's balance is the level before the batch plus the lines
// of its product up to and including it.
constexpr const char* kStockMovesCtes =
    "l AS (\n"
    "  SELECT * FROM ROWS FROM (jsonb_to_recordset({lines}::jsonb)\n"
    "       AS (product_id bigint, quantity numeric, unit_cost numeric)) WITH ORDINALITY AS l\n"
    "), total AS (\n"
    "  SELECT product_id, sum(quantity) AS quantity FROM l GROUP BY product_id\n"
    "), level AS (\n"
    "  INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)\n"
    "  SELECT {org}, {store}, t.product_id, t.quantity, now() FROM {wait_for}total t ORDER BY t.product_id\n"
    "  ON CONFLICT (store_id, product_id) DO UPDATE\n"
    "     SET quantity = inv.stock.quantity + EXCLUDED.quantity, updated_at = now()\n"
    "  RETURNING product_id, quantity\n"
    "), moved AS (\n"
    "  INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
    "                             unit_cost, reference_type, reference_id, note, user_id)\n"
    "  SELECT {org}, {store}, l.product_id, {kind}, l.quantity,\n"
    "         level.quantity - t.quantity + sum(l.quantity) OVER (PARTITION BY l.product_id ORDER BY l.ordinality),\n"
    "         l.unit_cost, {reference_type}, {reference_id}, {note}, {user}\n"
    "    FROM l JOIN level ON level.product_id = l.product_id JOIN total t ON t.product_id = l.product_id\n"
    "   ORDER BY l.product_id, l.ordinality\n"
    ")";

// The standalone form of the chain, with its parameters cast to the column types. It answers only
// the level rows, one per distinct product, sorted by product, and not one row per line.
const std::string kApplyMovements =
    "WITH " +
    stock_moves_ctes({.organization_id = "$1::bigint", .store_id = "$2::bigint", .lines_json = "$3",
                      .kind = "$4::text", .reference_type = "$5::text", .reference_id = "$6::bigint",
                      .note = "$7::text", .user_id = "$8::bigint"}) +
    "\nSELECT product_id, quantity FROM level ORDER BY product_id";

constexpr const char* kSelectStock = "SELECT quantity FROM inv.stock WHERE store_id = $1 AND product_id = $2";

// A row of 0 goes in for a product the store has no row for, so a movement
// being made of it meanwhile is waited for too. A row already there is
// locked without being written.
constexpr const char* kLockStockRows =
    "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)\n"
    "SELECT $1, $2, p.id, 0 FROM (SELECT DISTINCT unnest($3::bigint[]) AS id) p ORDER BY p.id\n"
    "ON CONFLICT (store_id, product_id) DO UPDATE SET quantity = inv.stock.quantity WHERE false";

constexpr const char* kObserveShelf =
    "UPDATE inv.stock SET observed = nextval('inv.shelf_observations') WHERE store_id = $1 AND product_id = $2";

// A store with no row for the product reads as a level of zero rather than as an error.
Result<std::int64_t> read_stock(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id) {
  return with_pg([&]() -> Result<std::int64_t> {
    auto rows = tx.exec_params(kSelectStock, store_id, product_id);
    return rows.empty() ? 0 : to_thousandths(rows[0][0].c_str());
  });
}

}  // namespace

// When wait_for is given, it is put into the FROM list before total, followed by a comma. The
// level insert then joins that CTE (checkout's paced), so the stock rows lock only after it. When
// wait_for is empty, the insert reads total alone. Example of a movement balance: the level before
// is 10 and one product has lines of -2 and -3. The total is -5, and the upsert answers 5. The two
// movements record 5+5-2 = 8 and 5+5-5 = 5.
std::string stock_moves_ctes(const StockMovesSql& sql) {
  std::string wait_for = sql.wait_for.empty() ? std::string() : std::string(sql.wait_for) + ", ";
  return fmt::format(kStockMovesCtes, fmt::arg("lines", sql.lines_json), fmt::arg("org", sql.organization_id),
                     fmt::arg("store", sql.store_id), fmt::arg("wait_for", wait_for), fmt::arg("kind", sql.kind),
                     fmt::arg("reference_type", sql.reference_type), fmt::arg("reference_id", sql.reference_id),
                     fmt::arg("note", sql.note), fmt::arg("user", sql.user_id));
}

// The sort is stable, so the lines of one product keep their given order, which the movements'
// ordinality and running balance follow. For example, lines for products 7, 3, 7 go in as 3, 7, 7,
// with the two 7s in their original order. A missing unit cost is sent as JSON null.
std::string stock_lines_json(std::vector<StockLine> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const StockLine& a, const StockLine& b) { return a.product_id < b.product_id; });
  json rows = json::array();
  for (const auto& line : lines)
    rows.push_back({{"product_id", line.product_id},
                    {"quantity", thousandths_to_decimal(line.quantity)},
                    {"unit_cost", line.unit_cost ? json(cents_to_decimal(*line.unit_cost)) : json(nullptr)}});
  return rows.dump();
}

Result<std::vector<StockLevel>> apply_movements(pqxx::transaction_base& tx, const StockBatch& batch) {
  std::vector<StockLevel> levels;
  // An empty batch returns no levels and runs no statement.
  if (batch.lines.empty()) return levels;
  return with_pg([&]() -> Result<std::vector<StockLevel>> {
    auto rows = db::exec_prepared(tx, "stock_apply_movements", kApplyMovements.c_str(), batch.organization_id,
                                  batch.store_id, stock_lines_json(batch.lines), batch.kind, batch.reference_type,
                                  batch.reference_id, batch.note, batch.user_id);
    for (const auto& row : rows)
      levels.push_back({row["product_id"].as<std::int64_t>(), to_thousandths(row["quantity"].c_str())});
    return levels;
  });
}

// Both bounds are inclusive, from min_milli up to kMaxStockMilli. The error message shows both
// bounds as formatted quantities.
Result<void> check_quantity(std::string_view locale, std::int64_t milli, std::int64_t min_milli) {
  if (milli >= min_milli && milli <= kMaxStockMilli) return {};
  return std::unexpected(AppError::user(i18n::t_with(
      locale, "inventory.error_quantity_range",
      {{"min", format_quantity(min_milli)}, {"max", format_quantity(kMaxStockMilli)}})));
}

Result<std::int64_t> apply_movement(pqxx::transaction_base& tx, const StockMovement& m) {
  auto levels = apply_movements(tx, StockBatch{m.organization_id, m.store_id, m.kind, m.reference_type, m.reference_id,
                                               m.note, m.user_id, {{m.product_id, m.quantity, m.unit_cost}}});
  if (!levels) return std::unexpected(levels.error());
  // The batch holds the single line, so the first level returned is that product's level after the
  // movement.
  return levels->at(0).quantity;
}

Result<void> lock_stock_rows(pqxx::transaction_base& tx, std::int64_t organization_id, std::int64_t store_id,
                             const std::vector<std::int64_t>& product_ids) {
  if (product_ids.empty()) return {};
  return with_pg([&]() -> Result<void> {
    db::exec_prepared(tx, "stock_lock_rows", kLockStockRows, organization_id, store_id, db::id_array_text(product_ids));
    return {};
  });
}

// Runs on its own nontransaction on the connection, so the read sees committed levels and takes no
// lock.
Result<std::int64_t> stock_on_hand(pqxx::connection_base& conn, std::int64_t store_id, std::int64_t product_id) {
  return with_pg([&] {
    pqxx::nontransaction tx(conn);
    return read_stock(tx, store_id, product_id);
  });
}

// Runs inside the caller's transaction, so the read sees that transaction's own uncommitted
// movements.
Result<std::int64_t> stock_on_hand_tx(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id) {
  return read_stock(tx, store_id, product_id);
}

Result<std::int64_t> set_stock_level(pqxx::transaction_base& tx, std::int64_t organization_id, std::int64_t store_id,
                                     std::int64_t product_id, std::int64_t target, const std::string& kind,
                                     std::optional<std::string> reference_type,
                                     std::optional<std::int64_t> reference_id, std::optional<std::string> note,
                                     std::optional<std::int64_t> user_id) {
  // The row is locked before the read, or inserted at zero if missing. No other movement of the
  // product can then change the level between the read and the applied difference.
  if (auto locked = lock_stock_rows(tx, organization_id, store_id, {product_id}); !locked)
    return std::unexpected(locked.error());
  auto on_hand = stock_on_hand_tx(tx, store_id, product_id);
  // A failed read is passed on unchanged, and a level already at the target writes no movement.
  // For example, with 4 on hand and a target of 10, one movement of +6 is applied.
  if (!on_hand || *on_hand == target) return on_hand;
  return apply_movement(tx, StockMovement{organization_id, store_id, product_id, target - *on_hand, kind, std::nullopt,
                                          std::move(reference_type), reference_id, std::move(note), user_id});
}

Result<void> observe_shelf(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id) {
  return with_pg([&]() -> Result<void> {
    // A product with no stock row in the store changes nothing and raises no error.
    tx.exec_params0(kObserveShelf, store_id, product_id);
    return {};
  });
}

}  // namespace kv
