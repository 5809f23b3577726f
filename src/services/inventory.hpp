#pragma once
// Every change of a product's stock in a store goes through here: the level
// per store and product (inv.stock) and the ledger of movements
// (inv.movements) move together, inside the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>

#include <pqxx/connection_base>
#include <pqxx/transaction_base>

#include "error/app_error.hpp"

namespace kv {

struct StockMovement {
  std::int64_t organization_id = 0;
  std::int64_t store_id = 0;
  std::int64_t product_id = 0;
  std::int64_t quantity = 0;  // thousandths: positive adds, negative removes
  std::string kind;           // "IN", "OUT", "ADJUST", "SALE", "VOID", "COUNT", "INITIAL", …
  std::optional<std::int64_t> unit_cost = std::nullopt;  // cents
  std::optional<std::string> reference_type = std::nullopt;
  std::optional<std::int64_t> reference_id = std::nullopt;
  std::optional<std::string> note = std::nullopt;
  std::optional<std::int64_t> user_id = std::nullopt;
};

// Applies the movement and answers the stock it leaves (thousandths). The
// stock row stays locked until the caller's transaction ends, so the answer
// counts every movement committed before it; stock may go below zero.
Result<std::int64_t> apply_movement(pqxx::transaction_base& tx, const StockMovement& movement);

// Stock on hand (thousandths), 0 without a stock row. Row-level security
// limits the read to the connection's business.
Result<std::int64_t> stock_on_hand(pqxx::connection_base& conn, std::int64_t store_id, std::int64_t product_id);
Result<std::int64_t> stock_on_hand_tx(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id);

// Moves the stock to `target` with one movement of the difference (none when
// it is already there); answers the stock after the call.
Result<std::int64_t> set_stock_level(pqxx::transaction_base& tx, std::int64_t organization_id, std::int64_t store_id,
                                     std::int64_t product_id, std::int64_t target, const std::string& kind,
                                     std::optional<std::string> reference_type,
                                     std::optional<std::int64_t> reference_id, std::optional<std::string> note,
                                     std::optional<std::int64_t> user_id);

}  // namespace kv
