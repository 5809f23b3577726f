#pragma once
// The audit trail: one row of audit.events per change that matters to the
// business, and per login and logout. Nothing updates or deletes these rows.
#include <cstdint>
#include <optional>
#include <string>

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

// On a pooled connection (outside any transaction): the row stands alone.
Result<void> audit_event(db::Connection& conn, const AuditEvent& event);
// Inside the caller's transaction: the row commits or rolls back with the change.
Result<void> audit_event_tx(pqxx::transaction_base& tx, const AuditEvent& event);

}  // namespace kv
