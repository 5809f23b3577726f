#pragma once
// A cashier's open cash session (the drawer of one store) and what the drawer
// should hold: the one place checkout, the sale screen's start-up data and
// the cash commands look them up.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/transaction_base>

#include "json/strict.hpp"

namespace kv {

enum class CashSessionLock {
  None,
  // Shared with the cashier's concurrent sales, while closing the drawer
  // waits until the sale is in (or the sale finds the drawer closed).
  Share,
};

// The id of the user's open cash session in the store; none when the drawer
// is not open.
std::optional<std::int64_t> find_open_cash_session(pqxx::transaction_base& tx, std::int64_t org_id,
                                                   std::int64_t store_id, std::int64_t user_id,
                                                   CashSessionLock lock = CashSessionLock::None);

// Whether the drawer `session_id` is open, once its lock is held when one is
// asked for.
bool drawer_still_open(pqxx::transaction_base& tx, std::int64_t session_id, CashSessionLock lock);

// Checkout's form of the shared lock, in one statement: the user's open
// drawer in the store with its lock, or none. Whether it is still open once
// the lock is held is for the caller's next statement to see. The rest of the
// caller's transaction runs its prepared statements on generic plans.
std::optional<std::int64_t> share_open_drawer(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t store_id,
                                              std::int64_t user_id);

// Taken by a close before it locks the session's row: waits for the sales
// under way and keeps later ones out until the close commits.
void take_drawer_for_close(pqxx::transaction_base& tx, std::int64_t session_id);

struct CashSummary {
  std::int64_t expected = 0;
  std::int64_t cash_in = 0;
  std::int64_t change = 0;
  std::int64_t cash_returned = 0;  // handed back on voids, from this drawer
  std::int64_t sales = 0;
  std::vector<std::pair<std::string, std::int64_t>> by_kind;
};

json to_json(const CashSummary& summary);

// The drawer totals of one session: opening + cash received − change − cash
// handed back. A payment belongs to the drawer that received it, whatever the
// drawer of its sale, and stays there when the sale is voided; the cash a
// void hands back leaves the drawer it is recorded in (see void_sale). The kinds
// and the count of sales are those of the drawer's sales still completed.
CashSummary cash_session_summary(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t session_id,
                                 std::int64_t opening);

}  // namespace kv
