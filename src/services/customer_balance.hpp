#pragma once
// A customer's balance is what they owe on credit: checkout raises it by the
// part left due, a void or a settlement lowers it. One statement text for
// all: voids and settlements run it alone, checkout as part of its numbering
// statement.
#include <cstdint>
#include <string>
#include <string_view>

#include <pqxx/transaction_base>

namespace kv {

// The balance change as text that stands as a statement or as the body of a
// CTE. Each argument is the SQL text of its value; `from` names a CTE of one
// row to join (none: the update stands alone). A NULL customer changes nothing.
struct CustomerBalanceSql {
  std::string_view organization_id, customer_id, cents;
  std::string_view from = {};
};
std::string add_to_customer_balance_sql(const CustomerBalanceSql& sql);

// Adds `cents` (negative to lower) to the customer's balance; answers whether
// the customer, of this business, was found.
bool add_to_customer_balance(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t customer_id,
                             std::int64_t cents);

}  // namespace kv
