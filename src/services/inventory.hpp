#pragma once
// Every change of a product's stock in a store goes through here: the level
// per store and product (inv.stock) and the ledger of movements
// (inv.movements) move together, inside the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/connection_base>
#include <pqxx/transaction_base>

#include "error/app_error.hpp"

namespace kv {

// The largest quantity a stock figure holds (numeric(14,3)), in thousandths.
inline constexpr std::int64_t kMaxStockMilli = 99'999'999'999'999;

// A quantity typed for a movement or a count line: outside
// [min_milli, kMaxStockMilli] it is refused, in `locale`, with the range it
// must be in.
Result<void> check_quantity(std::string_view locale, std::int64_t milli, std::int64_t min_milli);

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

// One line of a batch: what moves of one product (several lines may name it).
struct StockLine {
  std::int64_t product_id = 0;
  std::int64_t quantity = 0;  // thousandths
  std::optional<std::int64_t> unit_cost = std::nullopt;  // cents
};

// Lines moved together, all with the same kind, reference, note and user.
struct StockBatch {
  std::int64_t organization_id = 0;
  std::int64_t store_id = 0;
  std::string kind;
  std::optional<std::string> reference_type = std::nullopt;
  std::optional<std::int64_t> reference_id = std::nullopt;
  std::optional<std::string> note = std::nullopt;
  std::optional<std::int64_t> user_id = std::nullopt;
  std::vector<StockLine> lines;
};

// A product's stock after a batch (thousandths).
struct StockLevel {
  std::int64_t product_id = 0;
  std::int64_t quantity = 0;
};

// The statement's parts that move a batch, as text to put after "WITH" in a
// statement that does other writes too (checkout). It defines the CTEs `l`
// (the lines, in order), `total` (per product), `level` (the stock rows,
// upserted and locked in product order, answering product_id and quantity)
// and `moved` (one movement per line, with the balance it left). Each
// argument is the SQL text of its value ($n or a literal); `wait_for` names a
// CTE of one row that the stock rows are joined to, so they lock after it.
struct StockMovesSql {
  std::string_view organization_id, store_id, lines_json, kind, reference_type, reference_id, note, user_id;
  std::string_view wait_for = {};
};
std::string stock_moves_ctes(const StockMovesSql& sql);

// The lines as the JSON array `stock_moves_ctes` reads, in product order.
std::string stock_lines_json(std::vector<StockLine> lines);

// Applies the batch in one statement and answers each product's stock after
// it, in product order. The stock rows stay locked until the caller's
// transaction ends, so the answer counts every movement committed before it;
// stock may go below zero.
Result<std::vector<StockLevel>> apply_movements(pqxx::transaction_base& tx, const StockBatch& batch);

// One movement; answers the stock it leaves.
Result<std::int64_t> apply_movement(pqxx::transaction_base& tx, const StockMovement& movement);

// Locks the stock rows of the products in the store (in product order, as
// every writer does) until the caller's transaction ends, making a row of 0
// for a product that has none, so what the caller reads next counts every
// movement of them committed before and none can come in until it is done.
Result<void> lock_stock_rows(pqxx::transaction_base& tx, std::int64_t organization_id, std::int64_t store_id,
                             const std::vector<std::int64_t>& product_ids);

// Stock on hand (thousandths), 0 without a stock row. Row-level security
// limits the read to the connection's business.
Result<std::int64_t> stock_on_hand(pqxx::connection_base& conn, std::int64_t store_id, std::int64_t product_id);
Result<std::int64_t> stock_on_hand_tx(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id);

// Moves the stock to `target` with one movement of the difference (none when
// it is already there), read under the stock row's lock so a sale committed
// meanwhile is not undone; answers the stock after the call.
Result<std::int64_t> set_stock_level(pqxx::transaction_base& tx, std::int64_t organization_id, std::int64_t store_id,
                                     std::int64_t product_id, std::int64_t target, const std::string& kind,
                                     std::optional<std::string> reference_type,
                                     std::optional<std::int64_t> reference_id, std::optional<std::string> note,
                                     std::optional<std::int64_t> user_id);

// The shelf was looked at now and its stock set to what was seen: lines of
// counts counted before this moment move nothing when applied. The caller
// holds the stock row's lock (set_stock_level took it).
Result<void> observe_shelf(pqxx::transaction_base& tx, std::int64_t store_id, std::int64_t product_id);

}  // namespace kv
