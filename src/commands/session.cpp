// Session and status commands: how far the start has come, login, logout,
// the current session and the language.
#include <chrono>
#include <future>
#include <semaphore>

#include <pqxx/nontransaction>

#include "commands/registry.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "log/log.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/password.hpp"
#include "services/provision.hpp"
#include "services/session_load.hpp"

namespace kv {
namespace {

constexpr std::string_view kLogTarget = "Kestrova::commands::session";

constexpr const char* kFindUserByEmail = "SELECT id, password_hash, is_active FROM core.users WHERE lower(email) = $1";
constexpr const char* kRecordFailedAttempt = "INSERT INTO core.login_attempts (email, success) VALUES ($1, false)";
constexpr const char* kRecordSuccessfulAttempt = "INSERT INTO core.login_attempts (email, success) VALUES ($1, true)";
constexpr const char* kStampLastLogin = "UPDATE core.users SET last_login_at = now() WHERE id = $1";

using i18n::user_error;

// ---- e-mail normalisation -------------------------------------------------

// The same lower case as the e-mail was stored with at creation.
std::string normalise_email(std::string_view email) { return lower_unicode(trim(email)); }

// ---- app_status -------------------------------------------------------------

// Every page load waits for the status, so it waits this long at most for
// the database; a server that has not answered by then is "down".
constexpr std::chrono::milliseconds kStatusWaitsForDatabase{750};

Result<bool> business_exists(db::Pool& pool) {
  auto conn = db::db_conn(pool, db::RequestContext::platform());
  if (!conn) return std::unexpected(conn.error());
  return with_pg([&]() -> Result<bool> {
    pqxx::nontransaction tx(**conn);
    return has_business(tx);
  });
}

// Whether a business exists, when the database tells within the status's
// wait. The look goes on without us when it does not (bounded by the
// pool's limits), and the next status waits for that same look.
Result<bool> business_exists_soon(commands::CallContext& call) {
  auto probe = call.state.status_probe([&] {
    return call.runtime.blocking([pool = call.pool] { return business_exists(*pool); }).share();
  });
  if (probe.wait_for(kStatusWaitsForDatabase) != std::future_status::ready)
    return std::unexpected(AppError::internal("la base de datos no respondió en " +
                                              std::to_string(kStatusWaitsForDatabase.count()) + " ms"));
  try {
    return probe.get();
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

Result<json> app_status(commands::CallContext& call) {
  StartupStatus status = call.state.status();
  AppConfig config = call.state.config();
  json needs_setup = nullptr;
  json database = nullptr;  // "up" or "down" once the pool exists
  if (status.ready && config.mode != ConfigMode::Cloud && call.pool) {
    // The status keeps answering while the server is away or silent: it says so.
    auto exists = business_exists_soon(call);
    if (exists) needs_setup = !*exists;
    else log::warn(kLogTarget, "app_status sin base de datos: {}", exists.error().full_text());
    database = exists ? "up" : "down";
    // The page shows these words while it waits for the database.
    if (!exists) status.message = i18n::t(call.state.locale(), "common.db_unavailable");
  }
  json out = json::object();
  out["phase"] = status.phase;
  out["message"] = status.message;
  out["ready"] = status.ready;
  out["failed"] = status.failed;
  out["needs_setup"] = std::move(needs_setup);
  out["mode"] = std::string(mode_text(config.mode));
  out["cloud_url"] = config.cloud_url;
  out["version"] = KV_VERSION;
  out["locale"] = call.state.locale();
  out["has_session"] = call.state.current_session().has_value();
  out["data_dir"] = call.state.paths().data_dir.string();
  out["database"] = std::move(database);
  return out;
}

// ---- app_set_locale -----------------------------------------------------------

Result<json> app_set_locale(commands::CallContext& call, std::string locale) {
  const std::string lang = normalise_locale(locale);
  auto saved = call.state.remember_locale(lang);
  call.state.set_session_locale(lang);
  if (saved) return json(nullptr);
  // The language is in use until the program closes; the person learns that
  // it was not kept, and why when the disk is full.
  log::warn(kLogTarget, "idioma no guardado: {}", saved.error().full_text());
  if (!saved.error().full_disk_folder().empty()) return std::unexpected(saved.error());
  return std::unexpected(i18n::user_error(lang, "common.language_not_saved"));
}

// ---- auth_session / auth_logout ---------------------------------------------------

Result<json> auth_session(commands::CallContext& call) {
  auto session = call.state.current_session();
  return session ? to_json(*session) : json(nullptr);
}

void audit_logout(db::Pool& pool, const Session& session) {
  auto conn = db::db_conn(pool, db::RequestContext::of(session));
  if (!conn) return;
  AuditEvent event{.organization_id = session.org_id,
                   .actor_id = session.user_id,
                   .verb = "user.logout",
                   .entity_type = "user",
                   .entity_id = std::to_string(session.user_id)};
  if (auto written = audit_event(**conn, event); !written)
    log::warn(kLogTarget, "evento de cierre de sesión no registrado: {}", written.error().full_text());
}

Result<json> auth_logout(commands::CallContext& call) {
  auto session = call.state.take_session();
  // The session is gone whatever happens from here on.
  if (session && call.pool) {
    try {
      audit_logout(*call.pool, *session);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "evento de cierre de sesión no registrado: {}", e.what());
    }
  }
  return json(nullptr);
}

// ---- auth_login ---------------------------------------------------------------------

struct LoginCandidate {
  std::int64_t user_id = 0;
  std::optional<std::string> password_hash;
};

Result<std::optional<LoginCandidate>> find_login_candidate(db::Connection& conn, const std::string& email) {
  return with_pg([&]() -> Result<std::optional<LoginCandidate>> {
    pqxx::nontransaction tx(conn);
    auto rows = tx.exec_params(kFindUserByEmail, email);
    expect_at_most_one_row(rows);
    if (rows.empty()) return std::nullopt;
    return LoginCandidate{rows[0]["id"].as<std::int64_t>(),
                          db::optional_text(rows[0]["password_hash"])};
  });
}

// Bookkeeping of a login: a failure here never fails the login itself.
void run_ignoring_failure(db::Connection& conn, const char* sql, const auto& param) {
  try {
    pqxx::nontransaction tx(conn);
    tx.exec_params(sql, param);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "registro de inicio de sesión omitido: {}", e.what());
  }
}

Result<bool> password_matches(Runtime& runtime, const std::string& password, std::optional<std::string> hash) {
  try {
    return runtime.blocking([password, hash = std::move(hash)] { return verify_password(password, hash); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e).context("verificando la contraseña"));
  }
}

void record_login(db::Pool& pool, const Session& session, const std::string& email) {
  auto conn = db::db_conn(pool, db::RequestContext::of(session));
  if (!conn) {
    log::warn(kLogTarget, "registro de inicio de sesión omitido: {}", conn.error().full_text());
    return;
  }
  run_ignoring_failure(**conn, kStampLastLogin, session.user_id);
  run_ignoring_failure(**conn, kRecordSuccessfulAttempt, email);
  AuditEvent event{.organization_id = session.org_id,
                   .actor_id = session.user_id,
                   .verb = "user.login",
                   .entity_type = "user",
                   .entity_id = std::to_string(session.user_id),
                   .context = json{{"channel", "desktop"}}};
  if (auto written = audit_event(**conn, event); !written)
    log::warn(kLogTarget, "evento de inicio de sesión no registrado: {}", written.error().full_text());
}

// Repeated failures for one e-mail within the window close it for a while;
// a success opens it again.
constexpr std::int64_t kFailuresBeforePause = 5;
constexpr const char* kRecentFailures =
    "SELECT count(*) FROM core.login_attempts WHERE lower(email) = $1 AND NOT success\n"
    "   AND created_at > now() - interval '15 minutes'\n"
    "   AND created_at > COALESCE((SELECT max(created_at) FROM core.login_attempts\n"
    "                               WHERE lower(email) = $1 AND success), '-infinity')";

// Logins verifying a password at one time; more are told to wait, so that a
// burst of them cannot hold the workers (and the memory each hash takes)
// that checkouts need.
std::counting_semaphore<> login_slots(4);

class LoginSlot {
 public:
  LoginSlot() : held_(login_slots.try_acquire()) {}
  ~LoginSlot() {
    if (held_) login_slots.release();
  }
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

struct LoginLookup {
  std::optional<LoginCandidate> candidate;
  bool paused = false;
};

Result<LoginLookup> look_up_login(db::Pool& pool, const std::string& email) {
  auto conn = db::db_conn(pool, db::RequestContext::anonymous());
  if (!conn) return std::unexpected(conn.error());
  auto candidate = find_login_candidate(**conn, email);
  if (!candidate) return std::unexpected(candidate.error());
  return with_pg([&]() -> Result<LoginLookup> {
    pqxx::nontransaction tx(**conn);
    auto failures = tx.exec_params1(kRecentFailures, email)[0].as<std::int64_t>();
    return LoginLookup{std::move(*candidate), failures >= kFailuresBeforePause};
  });
}

void record_failure(db::Pool& pool, const std::string& email) {
  auto conn = db::db_conn(pool, db::RequestContext::anonymous());
  if (!conn) {
    log::warn(kLogTarget, "registro de inicio de sesión omitido: {}", conn.error().full_text());
    return;
  }
  run_ignoring_failure(**conn, kRecordFailedAttempt, email);
}

// Checks the password; answers the user id when it matches. Known and unknown
// e-mails cost the same: one hash verification, done with no connection
// held, and one recorded failure.
Result<std::int64_t> check_credentials(commands::CallContext& call, const std::string& email,
                                       const std::string& password, const std::string& lang) {
  LoginSlot slot;
  if (!slot.held()) return std::unexpected(user_error(lang, "auth.too_many_attempts"));
  auto lookup = look_up_login(*call.pool, email);
  if (!lookup) return std::unexpected(lookup.error());
  if (lookup->paused) return std::unexpected(user_error(lang, "auth.too_many_attempts"));
  const auto& candidate = lookup->candidate;
  // No account: verified against no hash, which costs what a real one does.
  auto matches = password_matches(call.runtime, password, candidate ? candidate->password_hash : std::nullopt);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches || !candidate) {
    record_failure(*call.pool, email);
    return std::unexpected(user_error(lang, "auth.invalid_credentials"));
  }
  return candidate->user_id;
}

Result<json> auth_login(commands::CallContext& call, std::string email, std::string password) {
  const std::string lang = call.state.config().locale;
  const std::string normalised = normalise_email(email);
  auto user_id = check_credentials(call, normalised, password, lang);
  if (!user_id) return std::unexpected(user_id.error());
  auto session = load_session(*call.pool, *user_id, lang);
  if (!session) return std::unexpected(session.error());
  record_login(*call.pool, *session, normalised);
  call.state.set_session(*session);
  return to_json(*session);
}

}  // namespace

namespace commands {

void register_session_commands(CommandTable& table) {
  // The page asks it to tell a person whether the database answers: it must
  // answer while calls on a silent server hold every worker.
  table.add({.name = "app_status", .run = Run::Apart, .guard = Guard::none(), .write = Write::none(), .db = Db::TryTake},
            {}, app_status);
  table.add(
      {.name = "app_set_locale", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None},
      {"locale"}, app_set_locale);
  table.add({.name = "auth_login", .guard = Guard::none(), .write = Write::none()}, {"email", "password"}, auth_login);
  table.add({.name = "auth_logout", .guard = Guard::none(), .write = Write::none(), .db = Db::TryTake}, {},
            auth_logout);
  table.add(
      {.name = "auth_session", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {},
      auth_session);
}

}  // namespace commands
}  // namespace kv
