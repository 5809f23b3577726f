#include "services/sale_void.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Every cash payment of the sale, taken with it or received on account later,
// with the drawer that received it.
constexpr const char* kSaleCashPayments =
    "SELECT cash_session_id, amount, tendered FROM pos.payments WHERE sale_id = $1 AND kind = 'CASH'";
// The drawers that received the sale's cash, in the order their locks are taken.
constexpr const char* kSaleCashDrawers =
    "SELECT DISTINCT cash_session_id FROM pos.payments\n"
    " WHERE organization_id = $1 AND sale_id = $2 AND kind = 'CASH' AND cash_session_id IS NOT NULL ORDER BY 1";
// The sale as a look before the void reads it (no lock).
constexpr const char* kSaleToPreview =
    "SELECT status, change_due, cash_session_id FROM pos.sales WHERE id = $1 AND organization_id = $2";

constexpr const char* kRecordCashReturn =
    "INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id)\n"
    "VALUES ($1, $2, $3, $4, $5)";

using i18n::user_error;
using Drawer = std::optional<std::int64_t>;

// The cash each drawer took for the sale, as handed over, less the change:
// taken off the drawer that gave it (the sale's own), and off the others only
// should it ever exceed that. The parts add up to the cash the customer gets
// back: every cash payment as it was handed over, less the change.
std::map<Drawer, std::int64_t> cash_taken_by_drawer(pqxx::transaction_base& tx, std::int64_t sale_id,
                                                    Drawer sale_drawer, std::int64_t change_due) {
  std::map<Drawer, std::int64_t> taken;
  for (const auto& row : db::exec_prepared(tx, "sale_cash_payments", kSaleCashPayments, sale_id))
    taken[db::optional_id(row["cash_session_id"])] +=
        cash_handed_over(to_cents(row["amount"].c_str()), db::optional_cents(row["tendered"]));
  std::int64_t change = change_due;
  auto take_off = [&](std::int64_t& amount) {
    std::int64_t off = std::max<std::int64_t>(0, std::min(change, amount));
    amount -= off;
    change -= off;
  };
  if (auto own = taken.find(sale_drawer); own != taken.end()) take_off(own->second);
  for (auto& [drawer, amount] : taken) take_off(amount);
  return taken;
}

// The drawers a hand-back may leave: the one open for the voiding user at
// their store; failing that, those of `receivers()` (the drawers that took
// the sale's cash, ascending, read only then) still open. With CashSessionLock::Share each is
// held shared, in the lock order, so a close waits for the void or the void
// sees the drawer closed.
struct OpenDrawers {
  Drawer voiders;
  std::set<std::int64_t> looked_at;
  std::set<std::int64_t> receivers;
};

template <class Receivers>
OpenDrawers open_drawers(pqxx::transaction_base& tx, const SaleActor& actor, Receivers&& receivers,
                         CashSessionLock lock) {
  OpenDrawers open;
  open.voiders = find_open_cash_session(tx, actor.org_id, actor.store_id, actor.user_id, lock);
  if (open.voiders) return open;
  for (std::int64_t drawer : receivers()) {
    open.looked_at.insert(drawer);
    if (drawer_still_open(tx, drawer, lock)) open.receivers.insert(drawer);
  }
  return open;
}

// The cash handed back out of each drawer (none: out of no drawer): all of it
// out of the voiding user's open drawer; else each part out of the drawer
// that took it, while that drawer is open. A drawer that took some of the
// cash after `open` was looked up (a payment on account in between) was not
// locked: the void runs again.
Result<std::map<Drawer, std::int64_t>> hand_back_plan(const std::map<Drawer, std::int64_t>& taken,
                                                      const OpenDrawers& open) {
  std::map<Drawer, std::int64_t> out;
  for (const auto& [drawer, amount] : taken) {
    if (amount <= 0) continue;
    if (drawer && !open.voiders && !open.looked_at.contains(*drawer))
      return std::unexpected(AppError::internal("a payment reached the sale while it was being voided")
                                 .from_db(DbKind::SerializationFailure, ""));
    Drawer from = open.voiders ? open.voiders : drawer && open.receivers.contains(*drawer) ? drawer : Drawer{};
    out[from] += amount;
  }
  return out;
}

CashHandBack summed(const std::map<Drawer, std::int64_t>& plan) {
  CashHandBack back;
  for (const auto& [drawer, amount] : plan) {
    back.returned += amount;
    if (!drawer) back.unrecorded += amount;
  }
  return back;
}

std::vector<std::int64_t> sale_cash_drawers(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id) {
  std::vector<std::int64_t> drawers;
  for (const auto& row : db::exec_prepared(tx, "sale_cash_drawers", kSaleCashDrawers, org_id, sale_id))
    drawers.push_back(row[0].as<std::int64_t>());
  return drawers;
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
// the drawers, the sale, the customer, the stock.
Result<CashHandBack> void_steps(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                                std::string_view reason) {
  // The drawers are looked up before the sale is locked, as the lock order
  // asks; what the sale's payments are is read again under its lock.
  OpenDrawers open = open_drawers(
      tx, actor, [&] { return sale_cash_drawers(tx, actor.org_id, sale_id); }, CashSessionLock::Share);
  auto sale = lock_sale(tx, actor.org_id, sale_id);
  if (!sale) return std::unexpected(user_error(actor.locale, "sales.error_not_found"));
  if (sale->status != "COMPLETED") return std::unexpected(already_voided(tx, actor.org_id, sale_id, actor.locale));

  auto plan = hand_back_plan(cash_taken_by_drawer(tx, sale_id, sale->cash_session_id, sale->change_due), open);
  if (!plan) return std::unexpected(plan.error());
  for (const auto& [drawer, amount] : *plan)
    db::exec_prepared(tx, "sale_cash_return", kRecordCashReturn, actor.org_id, sale_id, drawer,
                      cents_to_decimal(amount), actor.user_id);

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
  return summed(*plan);
}

}  // namespace

json to_json(const CashHandBack& back) {
  json out = json::object();
  out["cash_returned"] = back.returned;
  out["cash_unrecorded"] = back.unrecorded;
  return out;
}

Result<CashHandBack> void_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                               std::string_view reason) {
  return with_pg([&] { return void_steps(tx, actor, sale_id, reason); });
}

Result<std::optional<CashHandBack>> preview_cash_hand_back(pqxx::transaction_base& tx, const SaleActor& actor,
                                                           std::int64_t sale_id) {
  return with_pg([&]() -> Result<std::optional<CashHandBack>> {
    auto rows = db::exec_prepared(tx, "sale_void_preview", kSaleToPreview, sale_id, actor.org_id);
    if (rows.empty() || rows[0]["status"].as<std::string>() != "COMPLETED") return std::nullopt;
    auto taken = cash_taken_by_drawer(tx, sale_id, db::optional_id(rows[0]["cash_session_id"]),
                                      to_cents(rows[0]["change_due"].c_str()));
    auto receivers = [&] {
      std::vector<std::int64_t> drawers;
      for (const auto& [drawer, amount] : taken)
        if (drawer) drawers.push_back(*drawer);
      return drawers;
    };
    auto plan = hand_back_plan(taken, open_drawers(tx, actor, receivers, CashSessionLock::None));
    if (!plan) return std::unexpected(plan.error());
    return summed(*plan);
  });
}

}  // namespace kv
