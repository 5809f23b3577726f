/*
 * Builds the one UPDATE that adds cents to a customer's balance, always limited to the customer's
 * own business. The same text runs alone as a prepared statement, or is embedded as a CTE body
 * joined to another statement's one-row CTE. The standalone run reports whether a row changed.
 */
#include "services/customer_balance.hpp"

#include <fmt/format.h>

#include "db/prepared.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

// {from} names a CTE of one row joined to the update (checkout's numbered sale).
constexpr const char* kAddToBalanceSql =
    "UPDATE pos.customers c SET balance = c.balance + {cents}, updated_at = now(){from}\n"
    " WHERE c.id = {customer} AND c.organization_id = {org}";

// The standalone statement's parameters are cents, customer id, then organization id, in the order
// add_to_customer_balance passes them.
const std::string kAddToCustomerBalance =
    add_to_customer_balance_sql({.organization_id = "$3", .customer_id = "$2", .cents = "$1"});

}  // namespace

std::string add_to_customer_balance_sql(const CustomerBalanceSql& sql) {
  std::string from = sql.from.empty() ? std::string() : " FROM " + std::string(sql.from);
  return fmt::format(kAddToBalanceSql, fmt::arg("cents", sql.cents), fmt::arg("from", from),
                     fmt::arg("customer", sql.customer_id), fmt::arg("org", sql.organization_id));
}

bool add_to_customer_balance(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t customer_id,
                             std::int64_t cents) {
  auto result = db::exec_prepared(tx, "customer_balance_add", kAddToCustomerBalance.c_str(), cents_to_decimal(cents),
                                  customer_id, org_id);
  // A result of false means no row matched: the id is gone, or it belongs to another business,
  // since the WHERE also names the organization.
  return result.affected_rows() == 1;
}

}  // namespace kv
