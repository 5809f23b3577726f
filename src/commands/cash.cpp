// Cash sessions: a cashier's shift at the drawer of one store, opened with
// the cash put in and closed by counting it against what it should hold.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/except>
#include <pqxx/nontransaction>

#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/cash_session.hpp"
#include "services/pricing.hpp"

namespace kv::commands {
namespace {

constexpr const char* kCashPermission = "org.cash.manage";
// Closing a drawer that another user opened.
constexpr const char* kCloseAnyPermission = "org.cash.close_any";

constexpr const char* kInsertSession =
    "INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, opening_amount) VALUES ($1, $2, $3, $4) "
    "RETURNING id";

constexpr std::string_view CASH_SESSION_SELECT =
    "SELECT c.*, u.name AS user_name FROM pos.cash_sessions c JOIN core.users u ON u.id = c.user_id";
constexpr std::string_view kWhereSession = " WHERE c.id = $1";
constexpr std::string_view kWhereStoreHistory =
    " WHERE c.organization_id = $1 AND c.store_id = $2 ORDER BY c.opened_at DESC LIMIT 20";

// Held until commit, so two closes of one session run one after the other;
// the drawer's lock, taken first, keeps sales from slipping past the count.
constexpr const char* kLockOpenSession =
    "SELECT opening_amount, user_id FROM pos.cash_sessions WHERE id = $1 AND organization_id = $2 AND status = 'OPEN' "
    "FOR UPDATE";
constexpr const char* kClosedSession =
    "SELECT closed_at, counted_amount FROM pos.cash_sessions\n"
    "WHERE id = $1 AND organization_id = $2 AND status = 'CLOSED'";
constexpr const char* kCloseSession =
    "UPDATE pos.cash_sessions SET status = 'CLOSED', counted_amount = $1, expected_amount = $2, difference = $3, "
    "note = $4, closed_at = now() WHERE id = $5";

std::int64_t money_of(const pqxx::field& f) { return to_cents(f.c_str()); }

json cash_session_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["user_name"] = row["user_name"].as<std::string>();
  out["status"] = row["status"].as<std::string>();
  out["opening_amount"] = money_of(row["opening_amount"]);
  out["counted_amount"] = json_or_null(db::optional_cents(row["counted_amount"]));
  out["expected_amount"] = json_or_null(db::optional_cents(row["expected_amount"]));
  out["difference"] = json_or_null(db::optional_cents(row["difference"]));
  out["note"] = json_or_null(db::optional_text(row["note"]));
  out["opened_at"] = json_or_null(db::optional_local_time(row["opened_at"]));
  out["closed_at"] = json_or_null(db::optional_local_time(row["closed_at"]));
  return out;
}

// Negative amounts count as none; amounts beyond what the money columns hold
// would otherwise fail as a database fault.
Result<std::int64_t> drawer_amount(std::int64_t cents, const Session& session) {
  if (cents > kMaxFigure) return std::unexpected(figure_out_of_range(session.locale));
  return cents > 0 ? cents : 0;
}

AuditEvent cash_event(const Session& session, std::string verb, std::int64_t id, json after) {
  return AuditEvent{session.org_id, session.user_id, std::move(verb), "cash_session", std::to_string(id),
                    std::nullopt, std::move(after), std::nullopt};
}

// ---- commands ---------------------------------------------------------------

// The insert and its audit event commit together. Two opens at once both
// pass the look-up; the unique index lets one win and the other gets the
// same "already open" answer.
Result<json> cash_open(WriteCall& call, std::int64_t opening_amount) {
  const Session& session = call.user();
  auto opening = drawer_amount(opening_amount, session);
  if (!opening) return std::unexpected(opening.error());
  auto opened = call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    if (find_open_cash_session(tx, session.org_id, session.store_id, session.user_id))
      return std::unexpected(i18n::user_error(session.locale, "sales.drawer_already_open"));
    std::int64_t id = tx.exec_params1(kInsertSession, session.org_id, session.store_id, session.user_id,
                                      cents_to_decimal(*opening))[0]
                          .as<std::int64_t>();
    json after = json::object();
    after["opening"] = cents_to_decimal(*opening);
    if (auto ok = audit_event_tx(tx, cash_event(session, "cash.opened", id, std::move(after))); !ok)
      return std::unexpected(ok.error());
    return json(id);
  });
  answer_conflict(opened, DbKind::UniqueViolation, "one_open_session_per_user",
                  i18n::user_error(session.locale, "sales.drawer_already_open"));
  return opened;
}

Result<json> cash_status(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json result = json::object();
    auto open_id = find_open_cash_session(tx, session.org_id, session.store_id, session.user_id);
    pqxx::result open;
    if (open_id) open = tx.exec_params(std::string(CASH_SESSION_SELECT) + std::string(kWhereSession), *open_id);
    if (open.empty()) {
      result["open"] = nullptr;
      result["expected"] = nullptr;
    } else {
      result["open"] = cash_session_json(open[0]);
      auto summary = cash_session_summary(tx, session.org_id, open[0]["id"].as<std::int64_t>(),
                                     money_of(open[0]["opening_amount"]));
      result["expected"] = to_json(summary);
    }
    json history = json::array();
    for (const auto& row : tx.exec_params(std::string(CASH_SESSION_SELECT) + std::string(kWhereStoreHistory),
                                          session.org_id, session.store_id))
      history.push_back(cash_session_json(row));
    result["history"] = std::move(history);
    return result;
  });
}

// What a close's key recorded: the count (its request), what was expected
// (its answer) and the difference.
std::string recorded_close_words(pqxx::transaction_base&, const RecordedAttempt& recorded, std::string_view locale) {
  const auto counted = std::max<std::int64_t>(recorded.facts["countedAmount"].get<std::int64_t>(), 0);
  const auto expected = recorded.answer["expected"].get<std::int64_t>();
  return i18n::t_with(locale, "sales.close_attempt_recorded",
                      {{"counted", format_money(counted)},
                       {"expected", format_money(expected)},
                       {"difference", format_money(counted - expected)}});
}

// A user closes their own drawer; another user's needs its own right. The
// count and the snapshot of what was expected commit together.
// A drawer closed already says when and what was counted; unknown or
// another business's is not found.
AppError drawer_not_open(pqxx::transaction_base& tx, std::int64_t id, const Session& session) {
  auto closed = tx.exec_params(kClosedSession, id, session.org_id);
  if (closed.empty()) return i18n::user_error(session.locale, "common.not_found");
  return AppError::user(i18n::t_with(session.locale, "sales.error_drawer_closed",
                                     {{"when", db::local_time_text(closed[0]["closed_at"])},
                                      {"counted", format_money(to_cents(closed[0]["counted_amount"].c_str()))}}))
      .as_refusal(Refusal::Done);
}

Result<json> cash_close(WriteCall& call, std::int64_t id, std::int64_t counted_amount,
                        std::optional<std::string> note) {
  const Session& session = call.user();
  auto counted = drawer_amount(counted_amount, session);
  if (!counted) return std::unexpected(counted.error());
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    take_drawer_for_close(tx, id);
    auto locked = tx.exec_params(kLockOpenSession, id, session.org_id);
    if (locked.empty()) return std::unexpected(drawer_not_open(tx, id, session));
    if (locked[0]["user_id"].as<std::int64_t>() != session.user_id && !session.has_permission(kCloseAnyPermission))
      return std::unexpected(i18n::user_error(session.locale, "sales.error_close_other_drawer"));
    CashSummary summary = cash_session_summary(tx, session.org_id, id, money_of(locked[0][0]));
    std::int64_t difference = *counted - summary.expected;
    tx.exec_params0(kCloseSession, cents_to_decimal(*counted), cents_to_decimal(summary.expected),
                    cents_to_decimal(difference), opt_trimmed(note), id);
    json after = json::object();
    after["counted"] = cents_to_decimal(*counted);
    after["difference"] = cents_to_decimal(difference);
    after["expected"] = cents_to_decimal(summary.expected);
    if (auto ok = audit_event_tx(tx, cash_event(session, "cash.closed", id, std::move(after))); !ok)
      return std::unexpected(ok.error());
    return to_json(summary);
  });
}

}  // namespace

void register_cash_commands(CommandTable& table) {
  table.add({.name = "cash_open", .guard = Guard::permission(kCashPermission), .write = Write::keyed()},
            {"openingAmount"}, cash_open);
  table.add({.name = "cash_status", .guard = Guard::permission(kCashPermission), .write = Write::none()}, {},
            cash_status);
  table.add({.name = "cash_close",
             .guard = Guard::permission(kCashPermission),
             .write = Write::keyed({.facts = {"/countedAmount"}, .words = recorded_close_words})},
            {"id", "countedAmount", "note"}, cash_close);
}

}  // namespace kv::commands
