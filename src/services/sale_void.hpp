#pragma once
// Voiding a completed sale: final, keeps the sale's lines and payments, puts
// back the stock the sale took, takes what was still owed off the customer's
// balance and hands the sale's cash back out of the voiding user's drawer,
// inside a transaction the caller owns.
#include <cstdint>
#include <string_view>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "services/sale.hpp"

namespace kv {

// `actor` is the voiding user (their store plays no part: stock returns to
// the store the sale took it from; the cash handed back leaves the drawer
// they have open there). The reason is stored as given. Answers the cash to
// hand back (cents): the sale's cash payments, as handed over, less its change.
Result<std::int64_t> void_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                               std::string_view reason);

}  // namespace kv
