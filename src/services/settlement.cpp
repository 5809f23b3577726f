/*
 * Records money received later against completed credit sales. Both settle_sale and
 * apply_customer_payment refuse credit, name an unlabelled payment after its method, find the
 * taker's open drawer, and then go through settle_steps. settle_steps locks one sale, checks its
 * status and the amount, inserts the payment, moves the amount from the due total to the paid
 * total, lowers the customer's balance and writes an audit event. apply_customer_payment first
 * locks all of the customer's open sales and spreads the amount oldest first, then adds one audit
 * event for the whole payment.
 */
#include "services/settlement.hpp"

#include <algorithm>

#include "db/pqxx_optional.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/cash_session.hpp"
#include "services/customer_balance.hpp"
#include "services/payments.hpp"
#include "services/sale_lock.hpp"

namespace kv {

namespace {

// Both totals are computed by the caller from the row lock_sale locked, then written back as
// decimal text.
constexpr const char* kUpdateSaleTotals = "UPDATE pos.sales SET due_total = $1, paid_total = $2 WHERE id = $3";

// Locked in id order, like every other multi-row lock, then settled oldest first.
constexpr const char* kLockOpenSales =
    "WITH open_sales AS (\n"
    "  SELECT id, number, due_total, sold_at FROM pos.sales\n"
    "   WHERE organization_id = $1 AND customer_id = $2 AND status = 'COMPLETED' AND due_total > 0\n"
    "   ORDER BY id FOR UPDATE)\n"
    "SELECT id, number, due_total FROM open_sales ORDER BY sold_at, id";

// Only active methods are listed. Credit is left out because settling with it is refused.
constexpr const char* kSettlementMethods =
    "SELECT id, name, kind, requires_reference FROM pos.payment_methods\n"
    " WHERE organization_id = $1 AND is_active AND kind <> 'CREDIT' ORDER BY sort, name";

using i18n::user_error;

// The exact comparison relies on a kind already normalized, as prepare_payment_fields gives it.
Result<void> refuse_credit(const PaymentFields& payment, std::string_view locale) {
  if (payment.kind == kCreditKind) return std::unexpected(user_error(locale, "sales.error_settle_credit"));
  return {};
}

// The money goes into the drawer open for the user who takes it, at the
// store where they work, not the drawer of the sale. Looked up before any
// sale is locked, as checkout does, so a drawer's close waits for it.
PaymentTaker taker_of(pqxx::transaction_base& tx, const SaleActor& actor) {
  return PaymentTaker{actor.user_id, find_open_cash_session(tx, actor.org_id, actor.store_id, actor.user_id,
                                                            CashSessionLock::Share)};
}

Result<void> settle_steps(pqxx::transaction_base& tx, const SaleActor& actor, const PaymentTaker& taker,
                          std::int64_t sale_id, std::int64_t amount, const PaymentFields& payment) {
  // Held until the caller's transaction ends: a settlement and a void of
  // one sale run one after the other.
  auto sale = lock_sale(tx, actor.org_id, sale_id);
  // A missing sale, or one in any status other than COMPLETED or VOIDED, gets the not-found
  // message. A voided sale gets already_voided's message instead.
  if (!sale) return std::unexpected(user_error(actor.locale, "sales.error_not_found"));
  if (sale->status == "VOIDED") return std::unexpected(already_voided(tx, actor.org_id, sale_id, actor.locale));
  if (sale->status != "COMPLETED") return std::unexpected(user_error(actor.locale, "sales.error_not_found"));
  std::int64_t due = sale->due_total;
  std::int64_t paid = sale->paid_total;
  // Checked after the lock and the status, so an unknown or voided sale is reported first, even
  // for a zero amount.
  if (amount <= 0) return std::unexpected(user_error(actor.locale, "sales.error_settle_amount"));
  // More than is owed: say what is, or that nothing is.
  if (due <= 0) return std::unexpected(user_error(actor.locale, "sales.error_settle_paid").as_refusal(Refusal::Done));
  // Example: with 1500 cents due, an amount of 2000 is refused, and the message shows the
  // formatted due. An amount of 1500 settles the sale in full, leaving due 0, so kLockOpenSales no
  // longer picks it up.
  if (amount > due)
    return std::unexpected(
        AppError::user(i18n::t_with(actor.locale, "sales.error_settle_above_due", {{"due", format_money(due)}}))
            .as_refusal(Refusal::Done));

  insert_payments(tx, actor.org_id, sale_id, taker,
                  {KeptPayment{payment.kind, payment.label, amount, std::nullopt, payment.reference, std::nullopt}});
  // Example: due 1500, paid 500 and amount 1000 write due 500 and paid 1500.
  tx.exec_params0(kUpdateSaleTotals, cents_to_decimal(due - amount), cents_to_decimal(paid + amount), sale_id);
  // A sale without a customer has no balance to lower. The negative amount reduces what the
  // customer owes.
  if (sale->customer_id) add_to_customer_balance(tx, actor.org_id, *sale->customer_id, -amount);

  json after = json::object();
  after["amount"] = cents_to_decimal(amount);
  return audit_event_tx(tx, AuditEvent{actor.org_id, actor.user_id, "sale.settled", "sale", std::to_string(sale_id),
                                       std::nullopt, std::move(after), std::nullopt});
}

// Money a customer brings is of a kind in its stored form (credit is refused
// before); anything else would only fail later at the insert, as a fault
// instead of the person's mistake.
Result<void> refuse_unknown_kind(const PaymentFields& payment, std::string_view locale) {
  // The kind is accepted only when normalizing it again leaves it unchanged.
  if (payment.kind == payment_kind(payment.kind)) return {};
  return std::unexpected(user_error(locale, "validation.in"));
}

// An unlabelled payment takes its method's name, as at checkout.
Result<void> name_settlement(pqxx::transaction_base& tx, const SaleActor& actor, PaymentFields& payment) {
  if (!payment.label.empty()) return {};
  // A one-entry list carrying just the kind lets name_payments, which checkout also uses, fill in
  // the label.
  std::vector<KeptPayment> one{KeptPayment{payment.kind, "", 0, std::nullopt, std::nullopt, std::nullopt}};
  if (auto ok = name_payments(tx, actor.org_id, one, actor.locale); !ok) return ok;
  payment.label = one.front().label;
  return {};
}

struct OpenSale {
  std::int64_t id = 0;
  std::int64_t number = 0;
  std::int64_t due = 0;
};

Result<std::vector<PaymentAllocation>> spread_payment(pqxx::transaction_base& tx, const SaleActor& actor,
                                                      std::int64_t customer_id, std::int64_t amount,
                                                      const PaymentFields& payment) {
  // Looked up once, before any open sale is locked, and reused for every sale settled.
  PaymentTaker taker = taker_of(tx, actor);
  std::vector<OpenSale> open;
  std::int64_t outstanding = 0;
  // Locks all open sales in id order and totals what is owed. settle_steps then locks each one
  // again inside the same transaction.
  for (const auto& row : tx.exec_params(kLockOpenSales, actor.org_id, customer_id)) {
    open.push_back({row["id"].as<std::int64_t>(), row["number"].as<std::int64_t>(), to_cents(row["due_total"].c_str())});
    outstanding += open.back().due;
  }
  // No open sale means the customer owes nothing. This is reported before the amount is compared.
  if (open.empty()) return std::unexpected(user_error(actor.locale, "customers.no_balance"));
  if (amount > outstanding)
    return std::unexpected(AppError::user(
        i18n::t_with(actor.locale, "customers.payment_exceeds", {{"amount", format_money(outstanding)}})));

  std::vector<PaymentAllocation> allocations;
  std::int64_t remaining = amount;
  // Example: with dues of 300 and then 500 and an amount of 600, 300 goes to the first sale and
  // 300 to the second. Since the amount never exceeds the total owed, remaining reaches 0, and any
  // later sales are left untouched.
  for (const auto& sale : open) {
    if (remaining <= 0) break;
    std::int64_t applied = std::min(sale.due, remaining);
    // The first failure returns at once. Undoing the sales already settled is left to the caller's
    // transaction.
    if (auto ok = settle_steps(tx, actor, taker, sale.id, applied, payment); !ok) return std::unexpected(ok.error());
    allocations.push_back({sale.id, sale.number, applied});
    remaining -= applied;
  }

  json after = json::object();
  after["amount"] = cents_to_decimal(amount);
  // Counts only the sales the payment reached, not every open sale.
  after["sales"] = allocations.size();
  auto audited = audit_event_tx(tx, AuditEvent{actor.org_id, actor.user_id, "customer.payment_received", "customer",
                                               std::to_string(customer_id), std::nullopt, std::move(after),
                                               std::nullopt});
  if (!audited) return std::unexpected(audited.error());
  return allocations;
}

}  // namespace

PaymentFields prepare_payment_fields(std::string_view kind, std::string_view label,
                                     const std::optional<std::string>& reference) {
  PaymentFields out;
  // Normalised as checkout does, so the stored kind is always a known one.
  out.kind = payment_kind(kind);
  // Left empty when blank: the settlement names it after its method.
  out.label = trim(label);
  // The reference is kept as sent, untrimmed, and only when it holds non-blank text.
  if (reference && !trim(*reference).empty()) out.reference = reference;
  return out;
}

json to_json(const PaymentAllocation& a) {
  json out = json::object();
  out["id"] = a.id;
  out["number"] = a.number;
  out["amount"] = a.amount;
  return out;
}

Result<void> settle_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                         std::int64_t amount, const PaymentFields& payment) {
  // Refused before any query runs.
  if (auto ok = refuse_credit(payment, actor.locale); !ok) return ok;
  return with_pg([&]() -> Result<void> {
    PaymentFields named = payment;
    if (auto ok = name_settlement(tx, actor, named); !ok) return ok;
    // taker_of is evaluated as an argument, so the drawer is found before settle_steps locks the
    // sale.
    return settle_steps(tx, actor, taker_of(tx, actor), sale_id, amount, named);
  });
}

Result<std::vector<PaymentAllocation>> apply_customer_payment(pqxx::transaction_base& tx, const SaleActor& actor,
                                                              std::int64_t customer_id, std::int64_t amount,
                                                              const PaymentFields& payment) {
  // An amount below one cent is refused before any query runs; settle_steps checks each applied
  // part again.
  if (amount < 1) return std::unexpected(user_error(actor.locale, "sales.error_settle_amount"));
  if (auto ok = refuse_credit(payment, actor.locale); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_unknown_kind(payment, actor.locale); !ok) return std::unexpected(ok.error());
  return with_pg([&]() -> Result<std::vector<PaymentAllocation>> {
    PaymentFields named = payment;
    if (auto ok = name_settlement(tx, actor, named); !ok) return std::unexpected(ok.error());
    return spread_payment(tx, actor, customer_id, amount, named);
  });
}

json settlement_methods(pqxx::transaction_base& tx, std::int64_t org_id) {
  json methods = json::array();
  for (const auto& row : tx.exec_params(kSettlementMethods, org_id)) {
    json m = json::object();
    m["id"] = row["id"].as<std::int64_t>();
    m["kind"] = row["kind"].as<std::string>();
    m["name"] = row["name"].as<std::string>();
    m["requires_reference"] = row["requires_reference"].as<bool>();
    methods.push_back(std::move(m));
  }
  return methods;
}

}  // namespace kv
