#include "services/sale_void.hpp"

#include <map>
#include <string>

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "services/audit.hpp"
#include "services/cash_session.hpp"
#include "services/customer_balance.hpp"
#include "services/inventory.hpp"
#include "services/payments.hpp"
#include "services/sale_lock.hpp"

namespace kv {

namespace {

// What the sale took out of stock, as its own ledger rows say; ordered by
// product so stock rows are locked in the same order as checkout locks them.
constexpr const char* kSaleMovements =
    "SELECT store_id, product_id, quantity, unit_cost FROM inv.movements\n"
    " WHERE organization_id = $1 AND reference_type = 'sale' AND reference_id = $2 AND kind = 'SALE'\n"
    " ORDER BY product_id, id";

constexpr const char* kMarkVoided =
    "UPDATE pos.sales SET status = 'VOIDED', voided_at = now(), voided_by = $1, void_reason = $2, due_total = 0\n"
    " WHERE id = $3";

// Every cash payment of the sale, taken with it or received on account later.
constexpr const char* kSaleCashPayments = "SELECT amount, tendered FROM pos.payments WHERE sale_id = $1 AND kind = 'CASH'";

constexpr const char* kRecordCashReturn =
    "INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id)\n"
    "VALUES ($1, $2, $3, $4, $5)";

using i18n::user_error;

// The cash the customer gets back: every cash payment as it was handed over,
// less the change the sale already gave.
std::int64_t cash_to_hand_back(pqxx::transaction_base& tx, std::int64_t sale_id, std::int64_t change_due) {
  std::int64_t handed = 0;
  for (const auto& row : db::exec_prepared(tx, "sale_cash_payments", kSaleCashPayments, sale_id))
    handed += cash_handed_over(to_cents(row["amount"].c_str()), db::optional_cents(row["tendered"]));
  return handed > change_due ? handed - change_due : 0;
}

// Each movement of the sale is put back as it was taken, so the stock ends
// where it stood before the sale whatever the product's settings say now.
Result<void> return_stock(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                          std::string_view reason) {
  // A sale moves the stock of one store: its lines go back in one batch per store.
  std::map<std::int64_t, StockBatch> by_store;
  for (const auto& row : tx.exec_params(kSaleMovements, actor.org_id, sale_id)) {
    std::int64_t store_id = row["store_id"].as<std::int64_t>();
    StockBatch& back = by_store[store_id];
    if (back.lines.empty())
      back = StockBatch{actor.org_id, store_id, "VOID", "sale_void", sale_id, std::string(reason), actor.user_id, {}};
    back.lines.push_back({row["product_id"].as<std::int64_t>(), -to_thousandths(row["quantity"].c_str()),
                          db::optional_cents(row["unit_cost"])});
  }
  for (const auto& [store_id, back] : by_store)
    if (auto moved = apply_movements(tx, back); !moved) return std::unexpected(moved.error());
  return {};
}

// Locks in the order every command takes them (services/lock_order.hpp):
// the voiding user's drawer, the sale, the customer, the stock.
Result<std::int64_t> void_steps(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                                std::string_view reason) {
  // The cash goes back out of the drawer open for the user who voids, at the
  // store where they work, as money coming in goes into it.
  auto drawer = find_open_cash_session(tx, actor.org_id, actor.store_id, actor.user_id, CashSessionLock::Share);
  auto sale = lock_sale(tx, actor.org_id, sale_id);
  if (!sale) return std::unexpected(user_error(actor.locale, "sales.error_not_found"));
  if (sale->status != "COMPLETED")
    return std::unexpected(user_error(actor.locale, "sales.error_already_voided"));

  std::int64_t cash_back = cash_to_hand_back(tx, sale_id, sale->change_due);
  if (cash_back > 0)
    db::exec_prepared(tx, "sale_cash_return", kRecordCashReturn, actor.org_id, sale_id, drawer,
                      cents_to_decimal(cash_back), actor.user_id);

  if (sale->due_total > 0 && sale->customer_id)
    add_to_customer_balance(tx, actor.org_id, *sale->customer_id, -sale->due_total);

  if (auto ok = return_stock(tx, actor, sale_id, reason); !ok) return std::unexpected(ok.error());

  tx.exec_params0(kMarkVoided, actor.user_id, std::string(reason), sale_id);

  json after = json::object();
  after["reason"] = std::string(reason);
  after["status"] = "VOIDED";
  auto audited = audit_event_tx(tx, AuditEvent{actor.org_id, actor.user_id, "sale.voided", "sale",
                                               std::to_string(sale_id), json{{"status", "COMPLETED"}},
                                               std::move(after), std::nullopt});
  if (!audited) return std::unexpected(audited.error());
  return cash_back;
}

}  // namespace

Result<std::int64_t> void_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                               std::string_view reason) {
  return with_pg([&] { return void_steps(tx, actor, sale_id, reason); });
}

}  // namespace kv
