#pragma once
// A customer's balance is what they owe on credit: checkout raises it by the
// part left due, a void or a settlement lowers it. One statement for all.
#include <cstdint>

#include <pqxx/transaction_base>

namespace kv {

// Adds `cents` (negative to lower) to the customer's balance; answers whether
// the customer, of this business, was found.
bool add_to_customer_balance(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t customer_id,
                             std::int64_t cents);

}  // namespace kv
