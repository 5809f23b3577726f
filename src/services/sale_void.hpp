#pragma once
// Voiding a completed sale: final, keeps the sale's lines and payments, puts
// back the stock the sale took, takes what was still owed off the customer's
// balance and hands the sale's cash back out of a drawer, inside a
// transaction the caller owns.
#include <cstdint>
#include <optional>
#include <string_view>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "services/sale.hpp"

namespace kv {

// The cash a void hands back (cents): the sale's cash payments, as handed
// over, less its change; and how much of it no open drawer records.
struct CashHandBack {
  std::int64_t returned = 0;
  std::int64_t unrecorded = 0;
};
// {"cash_returned", "cash_unrecorded"}
json to_json(const CashHandBack& back);

// `actor` is the voiding user (their store plays no part in the stock: it
// returns to the store the sale took it from). The cash handed back leaves
// the drawer open for them at their store; failing that, the drawer that took
// it, while that drawer is still open; failing both, no drawer. The reason is
// stored as given.
Result<CashHandBack> void_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                               std::string_view reason);

// What voiding the sale now would hand back, and from where, as the void
// would record it (read without locks, for the void's confirmation); none
// when the sale cannot be voided.
Result<std::optional<CashHandBack>> preview_cash_hand_back(pqxx::transaction_base& tx, const SaleActor& actor,
                                                           std::int64_t sale_id);

}  // namespace kv
