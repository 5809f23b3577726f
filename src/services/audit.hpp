#pragma once
// The audit trail: one row of audit.events per change that matters to the
// business, and per login and logout. Nothing updates or deletes these rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/transaction_base>

#include "db/connection.hpp"
#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

struct AuditEvent {
  std::optional<std::int64_t> organization_id = std::nullopt;  // absent: NULL, in no business's activity log
  std::optional<std::int64_t> actor_id = std::nullopt;
  std::string verb;         // "sale.completed", "user.login", …
  std::string entity_type;  // "sale", "user", …
  std::optional<std::string> entity_id = std::nullopt;  // decimal text of the id
  std::optional<json> before = std::nullopt;
  std::optional<json> after = std::nullopt;
  std::optional<json> context = std::nullopt;
};

// The insert of one event by a user, as text that stands as a statement or
// as the body of a CTE in a statement that does other writes too (checkout).
// Each argument is the SQL text of its value ($n, NULL or an expression over
// `from`, a CTE of one row; none: the values stand alone).
struct AuditEventSql {
  std::string_view organization_id, actor_id, verb, entity_type, entity_id, before, after, context;
  std::string_view from = {};
};
std::string insert_audit_event_sql(const AuditEventSql& sql);

// The last name this business's audit trail gave a product, customer or
// category (`entity_type`): a deleted one keeps it there. Read to name what
// is gone in a refusal, never to make anything.
std::optional<std::string> last_audited_name(pqxx::transaction_base& tx, std::int64_t org_id,
                                             std::string_view entity_type, std::int64_t id);

// On a pooled connection (outside any transaction): the row stands alone.
Result<void> audit_event(db::Connection& conn, const AuditEvent& event);
// Inside the caller's transaction: the row commits or rolls back with the change.
Result<void> audit_event_tx(pqxx::transaction_base& tx, const AuditEvent& event);

}  // namespace kv
