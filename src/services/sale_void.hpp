#pragma once
// Voiding a completed sale: final, keeps the sale's lines and payments, puts
// back the stock the sale took and takes what was still owed off the
// customer's balance, inside a transaction the caller owns.
#include <cstdint>
#include <string_view>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "services/sale.hpp"

namespace kv {

// `actor` is the voiding user (their store plays no part: stock returns to
// the store the sale took it from). The reason is stored as given.
Result<void> void_sale(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t sale_id,
                       std::string_view reason);

}  // namespace kv
