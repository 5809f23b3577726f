#pragma once
// Money a customer brings later for credit sales: one sale settled in part or
// in full, or one payment spread over the customer's open sales, oldest
// first. Everything runs inside the caller's transaction, so a payment is
// applied whole or not at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "services/sale.hpp"

namespace kv {

// A payment as it is stored: kind trimmed and upper-cased, label trimmed
// (its method's name when blank, as at checkout), reference as sent or none
// when blank.
struct PaymentFields {
  std::string kind;
  std::string label;
  std::optional<std::string> reference;
};

PaymentFields prepare_payment_fields(std::string_view kind, std::string_view label,
                                     const std::optional<std::string>& reference);

// One sale touched by a customer payment, in the order settled.
struct PaymentAllocation {
  std::int64_t id = 0;
  std::int64_t number = 0;
  std::int64_t amount = 0;  // cents
};

json to_json(const PaymentAllocation& allocation);

// Settles `amount` cents (0 < amount ≤ the sale's due total) of a completed
// sale. A payment of kind CREDIT is refused: credit is not money received.
Result<void> settle_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                         std::int64_t amount, const PaymentFields& payment);

// Spreads `amount` cents over the customer's open credit sales, oldest first
// (sale time, then id); refuses more than the customer owes in all, and a
// kind other than CASH, CARD, TRANSFER or OTHER before anything is read.
Result<std::vector<PaymentAllocation>> apply_customer_payment(pqxx::transaction_base& tx, const SaleActor& actor,
                                                              std::int64_t customer_id, std::int64_t amount,
                                                              const PaymentFields& payment);

// The business's active payment methods a settlement may use (every one but
// credit), by sort then name; each {id, kind, name, requires_reference}.
json settlement_methods(pqxx::transaction_base& tx, std::int64_t org_id);

}  // namespace kv
