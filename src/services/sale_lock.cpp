#include "services/sale_lock.hpp"

#include "db/prepared.hpp"
#include "db/values.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

constexpr const char* kLockSale =
    "SELECT store_id, status, due_total, paid_total, change_due, customer_id, cash_session_id FROM pos.sales\n"
    " WHERE id = $1 AND organization_id = $2 FOR UPDATE";

}  // namespace

std::optional<LockedSale> lock_sale(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id) {
  auto rows = db::exec_prepared(tx, "sale_lock", kLockSale, sale_id, org_id);
  if (rows.empty()) return std::nullopt;
  const auto& row = rows[0];
  LockedSale sale;
  sale.store_id = row["store_id"].as<std::int64_t>();
  sale.status = row["status"].as<std::string>();
  sale.due_total = to_cents(row["due_total"].c_str());
  sale.paid_total = to_cents(row["paid_total"].c_str());
  sale.change_due = to_cents(row["change_due"].c_str());
  sale.customer_id = db::optional_id(row["customer_id"]);
  sale.cash_session_id = db::optional_id(row["cash_session_id"]);
  return sale;
}

}  // namespace kv
