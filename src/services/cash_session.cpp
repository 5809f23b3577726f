#include "services/cash_session.hpp"

#include "db/prepared.hpp"
#include "db/values.hpp"
#include "money/money.hpp"
#include "services/payments.hpp"

namespace kv {

namespace {

constexpr const char* kOpenCashSession =
    "SELECT id FROM pos.cash_sessions\n"
    " WHERE organization_id = $1 AND store_id = $2 AND user_id = $3 AND status = 'OPEN'";
constexpr const char* kCashSessionStillOpen = "SELECT id FROM pos.cash_sessions WHERE id = $1 AND status = 'OPEN'";

// Sales share a drawer's lock and its close takes it alone. A row lock would
// let a stream of sales starve the close (a row's share lockers pass a
// waiting FOR UPDATE); the lock manager queues a waiting close before the
// sales that come after it. The key space is the two-number one, the drawer's
// id folded into its second half.
constexpr int kDrawerLockClass = 727043;
constexpr const char* kShareDrawerLock = "SELECT pg_advisory_xact_lock_shared($1, ($2::bigint % 2147483647)::int)";
// The cashier's open drawer with its shared lock, in one statement: one row,
// with a null id when no drawer is open (one open drawer per user and store).
// The rest of the sale's statements run the plans prepared once for them
// rather than being planned again on each run: the setting is the
// transaction's own, so it ends with it and reaches no other command.
constexpr const char* kShareOpenDrawer =
    "SELECT d.id, pg_advisory_xact_lock_shared($4, (d.id % 2147483647)::int), generic.mode\n"
    "  FROM (SELECT set_config('plan_cache_mode', 'force_generic_plan', true) AS mode) generic\n"
    "  LEFT JOIN pos.cash_sessions d\n"
    "    ON d.organization_id = $1 AND d.store_id = $2 AND d.user_id = $3 AND d.status = 'OPEN'";
constexpr const char* kTakeDrawerLock = "SELECT pg_advisory_xact_lock($1, ($2::bigint % 2147483647)::int)";

// Each cash payment the drawer received, as stored: the cash it handed over
// is worked out by cash_handed_over, the rule checkout's change follows too.
// A sale voided since keeps what it brought in here; the cash handed back
// for it is counted where it left.
constexpr const char* kSessionCashPayments =
    "SELECT p.amount, p.tendered FROM pos.payments p\n"
    "WHERE p.organization_id = $1 AND p.cash_session_id = $2 AND p.kind = 'CASH'";
constexpr const char* kSessionChange =
    "SELECT COALESCE(SUM(change_due), 0) FROM pos.sales WHERE organization_id = $1 AND cash_session_id = $2";
constexpr const char* kSessionCashReturned =
    "SELECT COALESCE(SUM(amount), 0) FROM pos.cash_returns WHERE organization_id = $1 AND cash_session_id = $2";
constexpr const char* kSessionByKind =
    "SELECT p.kind, COALESCE(SUM(p.amount), 0) AS total FROM pos.payments p JOIN pos.sales s ON s.id = p.sale_id\n"
    "WHERE p.organization_id = $1 AND p.cash_session_id = $2 AND s.status = 'COMPLETED' GROUP BY p.kind ORDER BY "
    "total DESC";
constexpr const char* kSessionSales =
    "SELECT count(*) FROM pos.sales WHERE organization_id = $1 AND cash_session_id = $2 AND status = 'COMPLETED'";

std::int64_t money_of(const pqxx::field& f) { return to_cents(f.c_str()); }

}  // namespace

std::optional<std::int64_t> find_open_cash_session(pqxx::transaction_base& tx, std::int64_t org_id,
                                                   std::int64_t store_id, std::int64_t user_id,
                                                   CashSessionLock lock) {
  auto rows = db::exec_prepared(tx, "cash_session_open", kOpenCashSession, org_id, store_id, user_id);
  if (rows.empty()) return std::nullopt;
  auto id = rows[0][0].as<std::int64_t>();
  if (lock == CashSessionLock::None) return id;
  if (!drawer_still_open(tx, id, lock)) return std::nullopt;
  return id;
}

bool drawer_still_open(pqxx::transaction_base& tx, std::int64_t session_id, CashSessionLock lock) {
  if (lock == CashSessionLock::Share)
    db::exec_prepared(tx, "cash_drawer_share", kShareDrawerLock, kDrawerLockClass, session_id);
  // Closed while this transaction waited for the lock (each statement reads
  // what is committed by then): the drawer is no longer open.
  return !db::exec_prepared(tx, "cash_session_still_open", kCashSessionStillOpen, session_id).empty();
}

std::optional<std::int64_t> share_open_drawer(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t store_id,
                                              std::int64_t user_id) {
  auto rows = db::exec_prepared(tx, "cash_drawer_share_open", kShareOpenDrawer, org_id, store_id, user_id,
                                kDrawerLockClass);
  if (rows.empty() || rows[0][0].is_null()) return std::nullopt;
  return rows[0][0].as<std::int64_t>();
}

void take_drawer_for_close(pqxx::transaction_base& tx, std::int64_t session_id) {
  db::exec_prepared(tx, "cash_drawer_take", kTakeDrawerLock, kDrawerLockClass, session_id);
}

json to_json(const CashSummary& s) {
  json by_kind = json::array();
  for (const auto& [kind, amount] : s.by_kind) by_kind.push_back(json::array({kind, amount}));
  json out = json::object();
  out["expected"] = s.expected;
  out["cash_in"] = s.cash_in;
  out["change"] = s.change;
  out["cash_returned"] = s.cash_returned;
  out["sales"] = s.sales;
  out["by_kind"] = std::move(by_kind);
  return out;
}

// Cash in is what was handed over into this drawer: checkout keeps the part
// applied to the sale in `amount` and the cash given in `tendered`, and the
// change given back is subtracted once, from the drawer's sales' change_due
// (change is only given at checkout, into the sale's own drawer). Cash handed
// back on a void leaves the drawer it is recorded in (see void_sale).
CashSummary cash_session_summary(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t session_id,
                                 std::int64_t opening) {
  CashSummary s;
  for (const auto& row : tx.exec_params(kSessionCashPayments, org_id, session_id))
    s.cash_in += cash_handed_over(money_of(row["amount"]), db::optional_cents(row["tendered"]));
  s.change = money_of(tx.exec_params1(kSessionChange, org_id, session_id)[0]);
  s.cash_returned = money_of(tx.exec_params1(kSessionCashReturned, org_id, session_id)[0]);
  for (const auto& row : tx.exec_params(kSessionByKind, org_id, session_id))
    s.by_kind.emplace_back(row["kind"].as<std::string>(), money_of(row["total"]));
  s.sales = tx.exec_params1(kSessionSales, org_id, session_id)[0].as<std::int64_t>();
  s.expected = opening + s.cash_in - s.change - s.cash_returned;
  return s;
}

}  // namespace kv
