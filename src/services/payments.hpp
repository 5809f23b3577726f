#pragma once
// Payments as they are stored, whoever takes them (checkout, settling a sale,
// a customer's payment): the kinds, the cash a payment handed over, and the
// insert into pos.payments on the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/transaction_base>

namespace kv {

// A payment kind as stored: trimmed, upper-cased, one of CASH, CARD,
// TRANSFER, CREDIT or OTHER (anything else becomes OTHER).
std::string payment_kind(std::string_view given);
// Whether the kind, trimmed and in any case, is one of the five.
bool is_known_payment_kind(std::string_view given);

// A payment as it is stored, after normalisation.
struct KeptPayment {
  std::string kind;  // "CASH", "CARD", "TRANSFER", "CREDIT" or "OTHER"
  std::string label;
  std::int64_t amount = 0;  // the part applied to the sale
  std::optional<std::int64_t> tendered;  // cash handed over (cash only)
  std::optional<std::string> reference;
  std::optional<std::int64_t> payment_method_id;
};

// The cash a cash payment put in the drawer: what was tendered, never less
// than the part applied to the sale (the change goes back out once, from the
// sale's change_due). Checkout's change and the drawer's count both use it.
inline std::int64_t cash_handed_over(std::int64_t amount, const std::optional<std::int64_t>& tendered) {
  std::int64_t given = tendered.value_or(amount);
  return given > amount ? given : amount;
}

// Inserts the payments of one sale, in the given order, by one statement.
void insert_payments(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id, std::int64_t user_id,
                     const std::vector<KeptPayment>& payments);

}  // namespace kv
