#include "services/sale_void.hpp"

#include <map>
#include <string>

#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "services/audit.hpp"
#include "services/customer_balance.hpp"
#include "services/inventory.hpp"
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

using i18n::user_error;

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

Result<void> void_steps(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                        std::string_view reason) {
  auto sale = lock_sale(tx, actor.org_id, sale_id);
  if (!sale) return std::unexpected(user_error(actor.locale, "sales.error_not_found"));
  if (sale->status != "COMPLETED")
    return std::unexpected(user_error(actor.locale, "sales.error_already_voided"));

  if (auto ok = return_stock(tx, actor, sale_id, reason); !ok) return ok;

  if (sale->due_total > 0 && sale->customer_id)
    add_to_customer_balance(tx, actor.org_id, *sale->customer_id, -sale->due_total);

  tx.exec_params0(kMarkVoided, actor.user_id, std::string(reason), sale_id);

  json after = json::object();
  after["reason"] = std::string(reason);
  after["status"] = "VOIDED";
  return audit_event_tx(tx, AuditEvent{actor.org_id, actor.user_id, "sale.voided", "sale", std::to_string(sale_id),
                                       json{{"status", "COMPLETED"}}, std::move(after), std::nullopt});
}

}  // namespace

Result<void> void_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                       std::string_view reason) {
  return with_pg([&] { return void_steps(tx, actor, sale_id, reason); });
}

}  // namespace kv
