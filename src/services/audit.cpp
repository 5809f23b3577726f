/*
 * Writes rows to audit.events and reads back the last name an entity was recorded under. One SQL
 * template, filled by insert_audit_event_sql, serves two uses: the eight-parameter statement built
 * here, and callers that embed the insert in a larger statement. audit_event runs the insert on
 * its own nontransaction, while audit_event_tx runs it in the caller's transaction. Both go
 * through insert_event, which turns a thrown exception into an error result.
 */
#include "services/audit.hpp"

#include <fmt/format.h>
#include <pqxx/nontransaction>

#include "db/prepared.hpp"

namespace kv {
namespace {

// {from} names a CTE of one row the values may read (checkout's numbered sale).
constexpr const char* kInsertAuditEventSql =
    "INSERT INTO audit.events (organization_id, actor_type, actor_id, verb, entity_type, entity_id, before, after,\n"
    "                          context)\n"
    "SELECT {org}, 'user', {actor}, {verb}, {entity_type}, {entity_id}, {before}, {after}, {context}{from}";

// Built once at static initialization with $1 to $8 and an empty from, so no FROM clause is added;
// insert_event must pass its values in this same order.
const std::string kInsertAuditEvent =
    insert_audit_event_sql({.organization_id = "$1", .actor_id = "$2", .verb = "$3", .entity_type = "$4",
                            .entity_id = "$5", .before = "$6", .after = "$7", .context = "$8"});

// Absent stays SQL NULL; a present value goes as its JSON text, which the
// server reads as jsonb (the column's type).
std::optional<std::string> jsonb_param(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  return value->dump();
}

Result<void> insert_event(pqxx::transaction_base& tx, const AuditEvent& e) {
  try {
    // The before, after and context values go as JSON text or NULL, so an absent value stays NULL
    // in its column.
    db::exec_prepared(tx, "audit_insert_event", kInsertAuditEvent.c_str(), e.organization_id, e.actor_id, e.verb,
                      e.entity_type, e.entity_id, jsonb_param(e.before), jsonb_param(e.after), jsonb_param(e.context));
    return {};
  } catch (const std::exception& err) {
    return std::unexpected(from_exception(err));
  }
}

// Takes the newest event by id whose after object has a name key; entity_id is stored as text, so
// the numeric id is cast to text before comparing.
constexpr const char* kLastName =
    "SELECT e.after->>'name' FROM audit.events e\n"
    " WHERE e.organization_id = $1 AND e.entity_type = $2 AND e.entity_id = $3::text AND e.after ? 'name'\n"
    " ORDER BY e.id DESC LIMIT 1";

}  // namespace

std::optional<std::string> last_audited_name(pqxx::transaction_base& tx, std::int64_t org_id,
                                             std::string_view entity_type, std::int64_t id) {
  auto rows = tx.exec_params(kLastName, org_id, std::string(entity_type), id);
  // The ->> operator gives SQL NULL for a JSON null name, and that case is treated the same as no
  // event at all.
  if (rows.empty() || rows[0][0].is_null()) return std::nullopt;
  return rows[0][0].as<std::string>();
}

std::string insert_audit_event_sql(const AuditEventSql& sql) {
  // Example: from "numbered" ends the statement with " FROM numbered", while an empty from adds
  // nothing and the SELECT reads no table.
  std::string from = sql.from.empty() ? std::string() : " FROM " + std::string(sql.from);
  return fmt::format(kInsertAuditEventSql, fmt::arg("org", sql.organization_id), fmt::arg("actor", sql.actor_id),
                     fmt::arg("verb", sql.verb), fmt::arg("entity_type", sql.entity_type),
                     fmt::arg("entity_id", sql.entity_id), fmt::arg("before", sql.before), fmt::arg("after", sql.after),
                     fmt::arg("context", sql.context), fmt::arg("from", from));
}

Result<void> audit_event(db::Connection& conn, const AuditEvent& event) {
  try {
    // A nontransaction commits each statement as it runs, so the event is kept whatever happens
    // later on this connection; the outer catch also covers a failure to start it.
    pqxx::nontransaction tx(conn);
    return insert_event(tx, event);
  } catch (const std::exception& err) {
    return std::unexpected(from_exception(err));
  }
}

Result<void> audit_event_tx(pqxx::transaction_base& tx, const AuditEvent& event) { return insert_event(tx, event); }

}  // namespace kv
