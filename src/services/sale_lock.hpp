#pragma once
// The row lock a change to a completed sale takes first: held until the
// caller's transaction ends, so a void and a settlement of one sale run one
// after the other, the later one seeing the earlier's result.
#include <cstdint>
#include <optional>
#include <string>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"

namespace kv {

struct LockedSale {
  std::int64_t store_id = 0;
  std::string status;
  std::int64_t due_total = 0;   // cents
  std::int64_t paid_total = 0;  // cents
  std::int64_t change_due = 0;  // cents
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> cash_session_id;  // the drawer that took it and gave its change
};

// None when the business has no such sale.
std::optional<LockedSale> lock_sale(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id);

// The refusal of a sale already voided: when and by whom, kind "done".
AppError already_voided(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id,
                        std::string_view locale);

}  // namespace kv
