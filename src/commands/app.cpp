// The first run: creating the business and its owner, who is then signed in.
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "services/provision.hpp"
#include "startup/log.hpp"

namespace kv::commands {

void read_fields(FieldReader& in, NewBusiness& b) {
  in.field("name", b.name);
  in.field("owner_name", b.owner_name);
  in.field("owner_email", b.owner_email);
  in.field("password", b.password);
  in.field("rnc", b.rnc);
  in.field("phone", b.phone);
  in.field("business_type", b.business_type);
  in.field_or_keep("locale", b.locale);
  in.field_or_keep("fiscal_enabled", b.fiscal_enabled);
}

namespace {

constexpr std::string_view kLogTarget = "Kestrova::commands::app";
// Held until commit or rollback: concurrent setups run one after the other.
constexpr const char* kLockSetup = "SELECT pg_advisory_xact_lock($1)";
constexpr std::int64_t kSetupLockKey = 7270420002;
constexpr const char* kAlreadySetUp = "Este equipo ya tiene un negocio configurado.";

// A quick answer before any work; the check that counts is repeated under the lock.
Result<bool> already_set_up(db::Connection& conn) {
  return with_pg([&]() -> Result<bool> {
    pqxx::nontransaction tx(conn);
    return has_business(tx);
  });
}

Result<ProvisionedBusiness> create_business(db::Connection& conn, Runtime& runtime, const NewBusiness& input) {
  return with_pg([&]() -> Result<ProvisionedBusiness> {
    pqxx::work tx(conn);
    tx.exec_params(kLockSetup, kSetupLockKey);
    if (has_business(tx)) return std::unexpected(AppError::user(kAlreadySetUp));
    auto created = provision_business(tx, runtime, input);
    if (!created) return created;  // dropped uncommitted: nothing stays
    tx.commit();
    return created;
  });
}

Result<ProvisionedBusiness> create_once(CallContext& call, const NewBusiness& input) {
  auto conn = db::db_conn(*call.pool, db::RequestContext::platform());
  if (!conn) return std::unexpected(conn.error());
  auto exists = already_set_up(**conn);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return std::unexpected(AppError::user(kAlreadySetUp));
  return create_business(**conn, call.runtime, input);
}

Result<json> app_setup_business(CallContext& call, NewBusiness input) {
  input.locale = normalise_locale(input.locale);
  auto created = create_once(call, input);  // the connection goes home here
  if (!created) return std::unexpected(created.error());
  auto session = load_session(*call.pool, created->user_id, input.locale);
  if (!session) return std::unexpected(session.error());
  // The chosen language also speaks before the next login.
  if (auto saved = call.state.remember_locale(input.locale); !saved)
    log::warn(kLogTarget, "idioma no guardado: {}", saved.error().full_text());
  call.state.set_session(*session);
  return to_json(*session);
}

}  // namespace

void register_app_commands(CommandTable& table) {
  table.add({.name = "app_setup_business", .guard = Guard::none()}, {"input"}, app_setup_business);
}

}  // namespace kv::commands
