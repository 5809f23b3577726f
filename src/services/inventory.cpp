#include "services/inventory.hpp"

#include <pqxx/nontransaction>

#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

// One atomic statement: it locks the row and answers the level including
// this movement and every one committed before it.
constexpr const char* kUpsertStock =
    "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)\n"
    "VALUES ($1, $2, $3, $4, now())\n"
    "ON CONFLICT (store_id, product_id) DO UPDATE\n"
    "   SET quantity = inv.stock.quantity + EXCLUDED.quantity, updated_at = now()\n"
    "RETURNING quantity";

constexpr const char* kInsertMovement =
    "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
    "                           unit_cost, reference_type, reference_id, note, user_id)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

constexpr const char* kSelectStock = "SELECT quantity FROM inv.stock WHERE store_id = $1 AND product_id = $2";

Result<std::int64_t> read_stock(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id) {
  return with_pg([&]() -> Result<std::int64_t> {
    auto rows = tx.exec_params(kSelectStock, store_id, product_id);
    return rows.empty() ? 0 : to_thousandths(rows[0][0].c_str());
  });
}

}  // namespace

Result<std::int64_t> apply_movement(pqxx::transaction_base& tx, const StockMovement& m) {
  return with_pg([&]() -> Result<std::int64_t> {
    std::string quantity = thousandths_to_decimal(m.quantity);
    auto level = tx.exec_params1(kUpsertStock, m.organization_id, m.store_id, m.product_id, quantity);
    // The balance goes to the ledger exactly as the database returned it.
    std::string balance_after = level[0].as<std::string>();
    tx.exec_params0(kInsertMovement, m.organization_id, m.store_id, m.product_id, m.kind, quantity, balance_after,
                    db::cents_param(m.unit_cost), m.reference_type, m.reference_id, m.note, m.user_id);
    return to_thousandths(balance_after);
  });
}

Result<std::int64_t> stock_on_hand(pqxx::connection_base& conn, std::int64_t store_id, std::int64_t product_id) {
  return with_pg([&] {
    pqxx::nontransaction tx(conn);
    return read_stock(tx, store_id, product_id);
  });
}

Result<std::int64_t> stock_on_hand_tx(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id) {
  return read_stock(tx, store_id, product_id);
}

Result<std::int64_t> set_stock_level(pqxx::transaction_base& tx, std::int64_t organization_id, std::int64_t store_id,
                                     std::int64_t product_id, std::int64_t target, const std::string& kind,
                                     std::optional<std::string> reference_type,
                                     std::optional<std::int64_t> reference_id, std::optional<std::string> note,
                                     std::optional<std::int64_t> user_id) {
  auto on_hand = stock_on_hand_tx(tx, store_id, product_id);
  if (!on_hand || *on_hand == target) return on_hand;
  return apply_movement(tx, StockMovement{organization_id, store_id, product_id, target - *on_hand, kind, std::nullopt,
                                          std::move(reference_type), reference_id, std::move(note), user_id});
}

}  // namespace kv
