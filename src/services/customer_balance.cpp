#include "services/customer_balance.hpp"

#include "db/prepared.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

constexpr const char* kAddToCustomerBalance =
    "UPDATE pos.customers SET balance = balance + $1, updated_at = now() WHERE id = $2 AND organization_id = $3";

}  // namespace

bool add_to_customer_balance(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t customer_id,
                             std::int64_t cents) {
  auto result = db::exec_prepared(tx, "customer_balance_add", kAddToCustomerBalance, cents_to_decimal(cents),
                                  customer_id, org_id);
  return result.affected_rows() == 1;
}

}  // namespace kv
