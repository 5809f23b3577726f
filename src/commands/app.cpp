// The first run: creating the business and its owner, who is then signed in.
// Where the data lives: the data mode and its connection, backups on demand
// and the restart that applies a new mode.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "commands/registry.hpp"
#include "db/connection.hpp"
#include "files/output_file.hpp"
#include "i18n/catalogues.hpp"
#include "log/log.hpp"
#include "money/text.hpp"
#include "pg/backup.hpp"
#include "pg/cluster.hpp"
#include "services/provision.hpp"
#include "services/session_load.hpp"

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

// A PostgreSQL server as the owner typed it.
struct ConnInput {
  static constexpr std::string_view record_name = "struct ConnInput";
  std::string host;
  std::int64_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_password;
};

void read_fields(FieldReader& in, ConnInput& c) {
  in.field("host", c.host);
  in.field("port", c.port);
  in.field("database", c.database);
  in.field("user", c.user);
  in.field("password", c.password);
  in.field("admin_user", c.admin_user);
  in.field("admin_password", c.admin_password);
}

constexpr std::string_view kLogTarget = "Kestrova::commands::app";
// Held until commit or rollback: concurrent setups run one after the other.
constexpr const char* kLockSetup = "SELECT pg_advisory_xact_lock($1)";
constexpr std::int64_t kSetupLockKey = 7270420002;
constexpr const char* kAlreadySetUp = "Este equipo ya tiene un negocio configurado.";

// A quick answer before any work; the check that counts is repeated under the lock.
Result<bool> already_set_up(CallContext& call) {
  return call.read_only(db::RequestContext::platform(),
                        [](pqxx::transaction_base& tx) -> Result<bool> { return has_business(tx); });
}

Result<ProvisionedBusiness> create_business(CallContext& call, const PreparedBusiness& business) {
  return call.in_transaction(db::RequestContext::platform(),
                             [&](pqxx::transaction_base& tx) -> Result<ProvisionedBusiness> {
                               tx.exec_params(kLockSetup, kSetupLockKey);
                               if (has_business(tx)) return std::unexpected(AppError::user(kAlreadySetUp));
                               return provision_business(tx, business);
                             });
}

Result<ProvisionedBusiness> create_once(CallContext& call, const NewBusiness& input) {
  auto exists = already_set_up(call);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return std::unexpected(AppError::user(kAlreadySetUp));
  // Hashed before the lock: setups that wait for it wait for writes only.
  auto prepared = prepare_business(call.runtime, input);
  if (!prepared) return std::unexpected(prepared.error());
  return create_business(call, *prepared);
}

Result<json> app_setup_business(CallContext& call, NewBusiness input) {
  input.locale = normalise_locale(input.locale);
  auto created = create_once(call, input);  // its connections are home again here
  if (!created) return std::unexpected(created.error());
  auto session = load_session(*call.pool, created->user_id, input.locale);
  if (!session) return std::unexpected(session.error());
  // The chosen language also speaks before the next login.
  if (auto saved = call.state.remember_locale(input.locale); !saved)
    log::warn(kLogTarget, "idioma no guardado: {}", saved.error().full_text());
  call.state.set_session(*session);
  return to_json(*session);
}

// ---- data mode, connection test, backups, restart ------------------------------

namespace fs = std::filesystem;

constexpr const char* kSettingsPermission = "org.settings.manage";
constexpr const char* kDatabaseSize = "SELECT pg_size_pretty(pg_database_size(current_database()))";
constexpr const char* kServerVersion = "SELECT version()";
constexpr const char* kMigrationCount = "SELECT count(*) FROM core.schema_migrations";
constexpr const char* kOnlyEmbedded = "Solo disponible con la base de datos integrada.";
constexpr const char* kCannotConnect = "No se pudo conectar: ";
constexpr std::uint16_t kEmbeddedPort = 5499;
constexpr int kProbeTimeoutSeconds = 8;

// The newest file of the backups folder: latest write time, then greatest name.
std::optional<std::string> newest_backup(const fs::path& dir) {
  auto files = list_backups(dir);
  if (!files || files->empty()) return std::nullopt;
  auto newest = std::ranges::max(*files, [](const BackupFile& a, const BackupFile& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path.filename().string() < b.path.filename().string();
  });
  return newest.path.filename().string();
}

Result<json> data_info(CallContext& call) {
  const AppConfig config = call.state.config();
  auto size = call.read_only([](pqxx::transaction_base& tx) -> Result<json> {
    auto field = tx.exec1(kDatabaseSize)[0];
    return field.is_null() ? json(nullptr) : json(field.as<std::string>());
  });
  if (!size) return size;
  std::optional<std::string> version;
  {
    auto lock = call.state.lock_pg_bin();
    if (const auto& bin = call.state.pg_bin_locked()) version = postgres_version(*bin);
  }
  json out = json::object();
  out["mode"] = mode_text(config.mode);
  out["host"] = config.db.host;
  out["port"] = config.db.port;
  out["database"] = config.db.database;
  out["data_dir"] = call.state.paths().data_dir.string();
  out["pg_version"] = json_or_null(version);
  out["db_size"] = std::move(*size);
  out["last_backup"] = json_or_null(newest_backup(call.state.paths().backups));
  return out;
}

// A one-off connection to the server the owner typed, outside the pool; the
// settings reach libpq one by one, never as one spliced text.
AppError cannot_connect(std::string_view why) { return AppError::user(std::string(kCannotConnect) + std::string(why)); }

bool valid_port(std::int64_t port) { return port >= 0 && port <= 65535; }

Result<std::unique_ptr<db::Connection>> probe_connect(const ConnInput& in) {
  if (!valid_port(in.port)) return std::unexpected(cannot_connect("puerto inválido"));
  db::ClientConfig client{in.host, static_cast<std::uint16_t>(in.port), in.user, in.password, in.database,
                          std::string(), kProbeTimeoutSeconds};
  try {
    return db::open_connection(client);
  } catch (const std::exception& e) {
    return std::unexpected(cannot_connect(trim_line_end(e.what())));
  }
}

Result<json> data_test_connection(CallContext&, ConnInput input) {
  auto conn = probe_connect(input);
  if (!conn) return std::unexpected(conn.error());
  auto version = with_pg([&]() -> Result<std::string> {
    pqxx::nontransaction tx(**conn);
    return tx.exec1(kServerVersion)[0].as<std::string>();
  });
  if (!version) return std::unexpected(version.error());
  std::string reply = *version;
  try {
    pqxx::nontransaction tx(**conn);
    auto count = tx.exec1(kMigrationCount)[0].as<std::int64_t>();
    reply += " — esquema Kestrova con " + std::to_string(count) + " migraciones";
  } catch (const std::exception&) {
    reply += " — sin esquema aún (se creará al reiniciar con el usuario administrador)";
  }
  return json(reply);
}

// The built-in cluster's connection, whatever mode is configured now.
DbConfig embedded_connection(const AppConfig& config) {
  if (config.mode != ConfigMode::Embedded && config.embedded_db) return *config.embedded_db;
  return config.db;
}

void choose_server(AppConfig& c, const ConnInput& in) {
  const bool was_server = c.mode == ConfigMode::Server;
  // Kept aside so that the way back still opens the local cluster.
  if (!was_server && !c.embedded_db) c.embedded_db = c.db;
  const DbConfig stored = c.db;
  c.mode = ConfigMode::Server;
  c.db.host = trim(in.host);
  c.db.port = static_cast<std::uint16_t>(in.port);
  c.db.database = trim(in.database);
  c.db.user = trim(in.user);
  // An empty password field means "unchanged" for a server already stored.
  c.db.password = in.password.empty() && was_server ? stored.password : in.password;
  if (in.admin_user && !trim(*in.admin_user).empty()) {
    c.db.admin_user = trim(*in.admin_user);
    std::string admin_password = in.admin_password.value_or("");
    if (admin_password.empty() && was_server && stored.admin_user == c.db.admin_user)
      admin_password = stored.admin_password;
    c.db.admin_password = admin_password;
  } else if (!was_server) {
    // The cluster's administrator password is no server's.
    c.db.admin_password.clear();
  }
}

// The built-in cluster's connection as it runs: kept while it is the mode,
// brought back when another mode set it aside, else on the default port.
void choose_embedded(AppConfig& c) {
  if (c.mode != ConfigMode::Embedded) {
    if (c.embedded_db) c.db = *c.embedded_db;
    else c.db.port = kEmbeddedPort;
  }
  c.embedded_db.reset();
  c.db.host = "127.0.0.1";
  c.mode = ConfigMode::Embedded;
}

constexpr const char* kLoginExists = "SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1";
constexpr const char* kDatabaseExists = "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1";
constexpr const char* kMaintenanceDatabase = "postgres";
constexpr const char* kMigrationsTable = "SELECT to_regclass('core.schema_migrations')";
constexpr const char* kAnyMigration = "SELECT EXISTS (SELECT 1 FROM core.schema_migrations)";

// A probe of the stored server as one of its logins, on `database`.
Result<std::unique_ptr<db::Connection>> probe_as(const DbConfig& db, bool admin, const std::string& database) {
  return probe_connect(ConnInput{db.host, db.port, database, admin ? db.admin_user : db.user,
                                 admin ? db.admin_password : db.password, std::nullopt, std::nullopt});
}

struct ServerFacts {
  bool login_exists = false;
  bool database_exists = false;
};

Result<ServerFacts> server_facts(db::Connection& admin, const DbConfig& db) {
  return with_pg([&]() -> Result<ServerFacts> {
    pqxx::nontransaction tx(admin);
    return ServerFacts{!tx.exec_params(kLoginExists, db.user).empty(),
                       !tx.exec_params(kDatabaseExists, db.database).empty()};
  });
}

// Whether the shop's database already holds the schema: its first migration,
// the one that creates the application login, is then behind it.
Result<bool> holds_schema(const DbConfig& db) {
  auto conn = probe_as(db, true, db.database);
  if (!conn) return std::unexpected(conn.error());
  return with_pg([&]() -> Result<bool> {
    pqxx::nontransaction tx(**conn);
    if (tx.exec1(kMigrationsTable)[0].is_null()) return false;
    return tx.exec1(kAnyMigration)[0].as<bool>();
  });
}

// Whether a start would get through with `db` as it is about to be stored:
// a typo must not lock the owner out of the program. A start opens the
// maintenance database as the administrator, then the shop's database as
// the application login. A login the server does not know yet is made by the
// first migration, so where the shop's schema is still to be made the
// administrator's word will do; a login the server knows keeps its password,
// which is then checked (on the maintenance database while the shop's
// database does not exist yet).
Result<void> server_will_start(const DbConfig& db) {
  auto admin = probe_as(db, true, kMaintenanceDatabase);
  if (!admin) return std::unexpected(admin.error());
  auto reached = probe_as(db, false, db.database);
  if (reached) return {};
  auto facts = server_facts(**admin, db);
  if (!facts) return std::unexpected(facts.error());
  if (facts->login_exists) {
    if (facts->database_exists) return std::unexpected(reached.error());
    if (auto app = probe_as(db, false, kMaintenanceDatabase); !app) return std::unexpected(app.error());
    return {};
  }
  if (!facts->database_exists) return {};
  auto schema = holds_schema(db);
  if (!schema) return std::unexpected(schema.error());
  if (*schema) return std::unexpected(reached.error());
  return {};
}

Result<json> data_save_mode(CallContext& call, std::string mode, std::optional<ConnInput> conn,
                            std::optional<std::string> cloud_url) {
  AppConfig next = call.state.config();
  if (mode == "embedded") {
    choose_embedded(next);
  } else if (mode == "server") {
    if (!conn) return std::unexpected(AppError::user("Faltan los datos de conexión."));
    if (!valid_port(conn->port)) return std::unexpected(cannot_connect("puerto inválido"));
    choose_server(next, *conn);
    if (auto usable = server_will_start(next.db); !usable) return std::unexpected(usable.error());
  } else if (mode == "cloud") {
    if (next.mode == ConfigMode::Embedded && !next.embedded_db) next.embedded_db = next.db;
    next.mode = ConfigMode::Cloud;
    if (cloud_url && cloud_url->starts_with("https://")) {
      std::string url = *cloud_url;
      while (url.ends_with('/')) url.pop_back();
      next.cloud_url = url;
    }
  } else {
    return std::unexpected(AppError::user("Modo desconocido."));
  }
  auto saved = call.state.update_config([&](AppConfig& c) { c = next; });
  if (!saved) return std::unexpected(saved.error());
  return json(nullptr);
}

// The dump is made in the backups folder, where the server's account may
// write (a folder the user picked may be closed to it), then copied into the
// pending file beside the target, which takes the target's name once it is
// on disk: a failure never leaves a file under the chosen name.
Result<fs::path> dump_to_chosen(const fs::path& bin, const DbConfig& db, const fs::path& backups,
                                files::PendingFile beside, const fs::path& target) {
  files::PendingFile staged{backups / (".a-pedido-" + random_secret_hex(6) + ".part")};
  if (auto dumped = dump_into_part_file(bin, db, staged.path()); !dumped) return std::unexpected(dumped.error());
  std::error_code ec;
  fs::copy_file(staged.path(), beside.path(), fs::copy_options::overwrite_existing, ec);
  Result<void> published =
      ec ? Result<void>(std::unexpected(files::mark_full_disk(AppError::internal(ec.message()), target.parent_path(),
                                                               ec.value())))
         : beside.set_mode(0600);
  if (published) published = beside.publish(target);
  if (!published) return std::unexpected(published.error().context("guardando el respaldo en " + target.string()));
  return target;
}

// A dump cut short (the server died or stopped answering under it, its
// connection broke) is told in words; the chain goes to the log. A full disk
// keeps its own words, which say where.
AppError backup_failure(AppError error, std::string_view locale) {
  if (error.is_user() || !error.full_disk_folder().empty()) return error;
  log::error(kLogTarget, "respaldo a pedido falló: {}", error.full_text());
  return i18n::user_error(locale, "settings.backup_failed");
}

Result<json> backup_now(CallContext& call, std::optional<std::string> path) {
  const Session& session = call.user();
  const DbConfig db = embedded_connection(call.state.config());
  fs::path bin;
  {
    auto lock = call.state.lock_pg_bin();
    const auto& located = call.state.pg_bin_locked();
    if (!located) return std::unexpected(AppError::user(kOnlyEmbedded));
    bin = *located;
  }
  // A chosen file's pending copy is made first: a folder that takes no file
  // is refused before any dump.
  std::optional<files::PendingFile> beside;
  if (path) {
    auto prepared = files::prepare_output(*path, ".backup");
    if (!prepared) return std::unexpected(i18n::user_error(session.locale, "settings.backup_bad_path"));
    beside.emplace(std::move(*prepared));
  }
  const fs::path backups = call.state.paths().backups;
  try {
    auto written = call.runtime
                       .blocking([&]() -> Result<fs::path> {
                         if (!path) return dump_to_new_backup(bin, db, backups, std::chrono::system_clock::now());
                         return dump_to_chosen(bin, db, backups, std::move(*beside), *path);
                       })
                       .get();
    if (!written) return std::unexpected(backup_failure(std::move(written.error()), session.locale));
    return json(written->string());
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(e.what()).context("respaldo"));
  }
}

// Lets the shell start the program again. The shell stops the server this
// process started once the window has closed, as at any exit: this runs on
// the window's thread, which never waits for the database (a server that
// hangs is what a restart is asked for). Without a shell (test host) nothing
// happens: there would be no one to start it again.
Result<json> app_restart(CallContext& call) {
  if (!call.hooks.restart) {
    log::warn(kLogTarget, "reinicio pedido sin ventana; se ignora");
    return json(nullptr);
  }
  call.hooks.restart();
  return json(nullptr);
}

// The way back from a server that no longer answers: the failed start leaves
// nobody signed in, so this asks for no session, and it does nothing else
// than going home to the built-in cluster.
Result<json> data_use_embedded(CallContext& call) {
  if (!call.state.status().failed || call.state.config().mode != ConfigMode::Server)
    return std::unexpected(AppError::user("Solo disponible cuando falla la conexión al servidor."));
  auto saved = call.state.update_config(choose_embedded);
  if (!saved) return std::unexpected(saved.error());
  log::info(kLogTarget, "modo integrado restablecido tras un arranque fallido");
  if (call.hooks.restart) call.hooks.restart();
  return json(nullptr);
}

// "Reintentar" on the failed start: the start runs again from the step that
// failed, with config.json as it is now; nobody is signed in then, so this
// asks for no session. Nothing to do while the start runs or once it is ready.
Result<json> app_retry_start(CallContext& call) {
  if (call.state.retry_start()) log::info(kLogTarget, "arranque reintentado");
  return json(nullptr);
}

}  // namespace

void register_app_commands(CommandTable& table) {
  table.add({.name = "app_setup_business", .guard = Guard::none(), .write = Write::none()}, {"input"}, app_setup_business);
  table.add({.name = "data_info", .guard = Guard::permission(kSettingsPermission), .write = Write::none()}, {}, data_info);
  table.add({.name = "data_test_connection", .guard = Guard::permission(kSettingsPermission), .write = Write::none(), .db = Db::None},
            {"input"}, data_test_connection);
  table.add({.name = "data_save_mode", .guard = Guard::permission(kSettingsPermission), .write = Write::none(), .db = Db::None},
            {"mode", "conn", "cloudUrl"}, data_save_mode);
  table.add({.name = "backup_now", .guard = Guard::permission(kSettingsPermission), .write = Write::none(), .db = Db::None}, {"path"},
            backup_now);
  table.add({.name = "app_restart", .run = Run::Inline, .guard = Guard::permission(kSettingsPermission), .write = Write::none(),
             .db = Db::None},
            {}, app_restart);
  table.add({.name = "data_use_embedded", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {},
            data_use_embedded);
  table.add({.name = "app_retry_start", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {},
            app_retry_start);
}

}  // namespace kv::commands
