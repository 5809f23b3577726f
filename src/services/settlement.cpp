#include "services/settlement.hpp"

#include <algorithm>
#include <cctype>

#include "db/pqxx_optional.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"

namespace kv {

namespace {

// Held until the caller's transaction ends: a settlement and a void of one
// sale run one after the other, the later one seeing the earlier's result.
constexpr const char* kLockSale =
    "SELECT status, due_total, paid_total, customer_id FROM pos.sales WHERE id = $1 AND organization_id = $2 FOR UPDATE";

constexpr const char* kInsertPayment =
    "INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, reference, user_id)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr const char* kUpdateSaleTotals = "UPDATE pos.sales SET due_total = $1, paid_total = $2 WHERE id = $3";

constexpr const char* kLowerCustomerBalance =
    "UPDATE pos.customers SET balance = balance - $1, updated_at = now() WHERE id = $2 AND organization_id = $3";

// Locked in id order, like every other multi-row lock, then settled oldest first.
constexpr const char* kLockOpenSales =
    "WITH open_sales AS (\n"
    "  SELECT id, number, due_total, sold_at FROM pos.sales\n"
    "   WHERE organization_id = $1 AND customer_id = $2 AND status = 'COMPLETED' AND due_total > 0\n"
    "   ORDER BY id FOR UPDATE)\n"
    "SELECT id, number, due_total FROM open_sales ORDER BY sold_at, id";

constexpr const char* kSettlementMethods =
    "SELECT id, name, kind, requires_reference FROM pos.payment_methods\n"
    " WHERE organization_id = $1 AND is_active AND kind <> 'CREDIT' ORDER BY sort, name";

using i18n::user_error;

Result<void> refuse_credit(const PaymentFields& payment, std::string_view locale) {
  if (payment.kind == "CREDIT") return std::unexpected(user_error(locale, "sales.error_settle_credit"));
  return {};
}

Result<void> settle_steps(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                          std::int64_t amount, const PaymentFields& payment) {
  auto rows = tx.exec_params(kLockSale, sale_id, actor.org_id);
  // A voided sale cannot be settled and is answered as if it did not exist.
  if (rows.empty() || rows[0]["status"].as<std::string>() != "COMPLETED")
    return std::unexpected(user_error(actor.locale, "sales.error_not_found"));
  const auto& sale = rows[0];
  std::int64_t due = to_cents(sale["due_total"].c_str());
  std::int64_t paid = to_cents(sale["paid_total"].c_str());
  if (amount <= 0 || amount > due) return std::unexpected(user_error(actor.locale, "sales.error_settle_amount"));

  tx.exec_params0(kInsertPayment, actor.org_id, sale_id, payment.kind, payment.label, cents_to_decimal(amount),
                  payment.reference, actor.user_id);
  tx.exec_params0(kUpdateSaleTotals, cents_to_decimal(due - amount), cents_to_decimal(paid + amount), sale_id);
  if (!sale["customer_id"].is_null())
    tx.exec_params0(kLowerCustomerBalance, cents_to_decimal(amount), sale["customer_id"].as<std::int64_t>(),
                    actor.org_id);

  json after = json::object();
  after["amount"] = cents_to_decimal(amount);
  return audit_event_tx(tx, AuditEvent{actor.org_id, actor.user_id, "sale.settled", "sale", std::to_string(sale_id),
                                       std::nullopt, std::move(after), std::nullopt});
}

// Money a customer brings is one of these; anything else would only fail
// later at the insert, as a fault instead of the person's mistake.
Result<void> refuse_unknown_kind(const PaymentFields& payment, std::string_view locale) {
  for (const char* kind : {"CASH", "CARD", "TRANSFER", "OTHER"})
    if (payment.kind == kind) return {};
  return std::unexpected(user_error(locale, "validation.in"));
}

struct OpenSale {
  std::int64_t id = 0;
  std::int64_t number = 0;
  std::int64_t due = 0;
};

Result<std::vector<PaymentAllocation>> spread_payment(pqxx::transaction_base& tx, const SaleActor& actor,
                                                      std::int64_t customer_id, std::int64_t amount,
                                                      const PaymentFields& payment) {
  std::vector<OpenSale> open;
  std::int64_t outstanding = 0;
  for (const auto& row : tx.exec_params(kLockOpenSales, actor.org_id, customer_id)) {
    open.push_back({row["id"].as<std::int64_t>(), row["number"].as<std::int64_t>(), to_cents(row["due_total"].c_str())});
    outstanding += open.back().due;
  }
  if (open.empty()) return std::unexpected(user_error(actor.locale, "customers.no_balance"));
  if (amount > outstanding)
    return std::unexpected(AppError::user(
        i18n::t_with(actor.locale, "customers.payment_exceeds", {{"amount", format_money(outstanding)}})));

  std::vector<PaymentAllocation> allocations;
  std::int64_t remaining = amount;
  for (const auto& sale : open) {
    if (remaining <= 0) break;
    std::int64_t applied = std::min(sale.due, remaining);
    if (auto ok = settle_steps(tx, actor, sale.id, applied, payment); !ok) return std::unexpected(ok.error());
    allocations.push_back({sale.id, sale.number, applied});
    remaining -= applied;
  }

  json after = json::object();
  after["amount"] = cents_to_decimal(amount);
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
  out.kind = trim(kind);
  for (char& c : out.kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.label = trim(label);
  if (out.label.empty()) out.label = out.kind;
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
  if (auto ok = refuse_credit(payment, actor.locale); !ok) return ok;
  // An unknown kind would otherwise reach the payments table's check as an internal error.
  if (auto ok = refuse_unknown_kind(payment, actor.locale); !ok) return ok;
  return with_pg([&] { return settle_steps(tx, actor, sale_id, amount, payment); });
}

Result<std::vector<PaymentAllocation>> apply_customer_payment(pqxx::transaction_base& tx, const SaleActor& actor,
                                                              std::int64_t customer_id, std::int64_t amount,
                                                              const PaymentFields& payment) {
  if (amount < 1) return std::unexpected(user_error(actor.locale, "sales.error_settle_amount"));
  if (auto ok = refuse_credit(payment, actor.locale); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_unknown_kind(payment, actor.locale); !ok) return std::unexpected(ok.error());
  return with_pg([&] { return spread_payment(tx, actor, customer_id, amount, payment); });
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
