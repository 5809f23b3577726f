#include "services/audit.hpp"

#include <pqxx/nontransaction>

#include "db/prepared.hpp"

namespace kv {
namespace {

constexpr const char* kInsertAuditEvent =
    "INSERT INTO audit.events (organization_id, actor_type, actor_id, verb, entity_type, entity_id, before, after, "
    "context)\n         VALUES ($1, 'user', $2, $3, $4, $5, $6, $7, $8)";

// Absent stays SQL NULL; a present value goes as its JSON text, which the
// server reads as jsonb (the column's type).
std::optional<std::string> jsonb_param(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  return value->dump();
}

Result<void> insert_event(pqxx::transaction_base& tx, const AuditEvent& e) {
  try {
    db::exec_prepared(tx, "audit_insert_event", kInsertAuditEvent, e.organization_id, e.actor_id, e.verb,
                      e.entity_type, e.entity_id, jsonb_param(e.before), jsonb_param(e.after), jsonb_param(e.context));
    return {};
  } catch (const std::exception& err) {
    return std::unexpected(from_exception(err));
  }
}

}  // namespace

Result<void> audit_event(db::Connection& conn, const AuditEvent& event) {
  try {
    pqxx::nontransaction tx(conn);
    return insert_event(tx, event);
  } catch (const std::exception& err) {
    return std::unexpected(from_exception(err));
  }
}

Result<void> audit_event_tx(pqxx::transaction_base& tx, const AuditEvent& event) { return insert_event(tx, event); }

}  // namespace kv
