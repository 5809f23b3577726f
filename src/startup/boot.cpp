#include "startup/boot.hpp"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <optional>
#include <thread>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "money/text.hpp"
#include "pg/cluster.hpp"
#include "log/log.hpp"
#include "services/attempts.hpp"
#include "startup/data_dir.hpp"
#include "startup/entry.hpp"

namespace kv {
namespace {

constexpr std::string_view kLog = "Kestrova::startup";

// Logs how long each step of the start took, so a slow start shows where.
class PhaseClock {
 public:
  void done(std::string_view phase) {
    auto now = std::chrono::steady_clock::now();
    log::info(kLog, "fase {}: {} ms", phase,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

constexpr const char* kDatabaseExists = "SELECT 1 FROM pg_database WHERE datname = $1";

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

Result<void> ensure_database(const DbConfig& db) {
  auto maintenance = db::db_connect(db, db.admin_user, db.admin_password, "postgres");
  if (!maintenance) return std::unexpected(maintenance.error());
  try {
    pqxx::nontransaction tx(**maintenance);
    if (!tx.exec_params(kDatabaseExists, db.database).empty()) return {};
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e));
  }
  try {
    pqxx::nontransaction tx(**maintenance);
    // CREATE DATABASE takes no parameters: the name goes as one quoted identifier.
    tx.exec("CREATE DATABASE " + tx.quote_name(db.database) + " ENCODING 'UTF8'");
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(trim_line_end(e.what())).context("CREATE DATABASE"));
  }
  log::info(kLog, "base {} creada", db.database);
  return {};
}

// The administrator's connection to the application database; the database
// is created first when it cannot be reached (normally only the first boot
// pays for the second connection this takes).
Result<std::unique_ptr<db::Connection>> admin_connection(const DbConfig& db) {
  if (auto admin = db::db_connect(db, db.admin_user, db.admin_password, db.database)) return admin;
  if (auto created = ensure_database(db); !created) return std::unexpected(created.error());
  return db::db_connect(db, db.admin_user, db.admin_password, db.database);
}

void log_server_version(db::Connection& conn) {
  const char* version = PQparameterStatus(conn.raw(), "server_version");
  log::info(kLog, "servidor PostgreSQL {}", version ? version : "");
}

Result<void> migrate(db::Connection& admin, const DbConfig& db) {
  log_server_version(admin);
  auto applied = db::run_migrations(admin, db);
  if (!applied) return std::unexpected(applied.error());
  if (!applied->empty()) log::info("Kestrova::db", "migraciones aplicadas: {}", join(*applied));
  return {};
}

Result<std::shared_ptr<db::Pool>> connect_pool(const DbConfig& db) {
  auto pool = db::Pool::create(db::db_client_config(db, db.user, db.password, db.database), 16);
  try {
    auto conn = pool->acquire();
    pqxx::nontransaction tx(conn.get());
    tx.exec("SELECT 1");
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(trim_line_end(e.what())).context("primera conexión del pool"));
  }
  return pool;
}

// The login's pool opened before the schema step, and whether its first
// connection found every migration recorded.
struct EarlyPool {
  std::shared_ptr<db::Pool> pool;
  bool schema_current = false;
};

// When the login exists already (the cluster was not created now) its first
// connection opens first and reads the migration records. On the usual start
// every file is recorded and the administrator never connects: its
// connection was a second server process rebuilding its caches right after
// the start (130–370 ms under load). When the login cannot get in, the
// administrator's step runs as on a first start and tells why.
std::optional<EarlyPool> open_pool_early(const DbConfig& db, bool cluster_created) {
  if (cluster_created) return std::nullopt;
  auto pool = connect_pool(db);
  if (!pool) {
    log::warn(kLog, "primera conexión anticipada: {}", pool.error().full_text());
    return std::nullopt;
  }
  EarlyPool early{.pool = *pool, .schema_current = false};
  try {
    auto conn = early.pool->acquire();
    early.schema_current = db::all_migrations_recorded(conn.get());
    if (early.schema_current) log_server_version(conn.get());
  } catch (const std::exception& e) {
    log::warn(kLog, "registro de migraciones leído por la aplicación: {}", e.what());
  }
  return early;
}

// Answers whether the cluster was created now (a first boot).
Result<bool> start_embedded(AppState& state, Runtime& runtime, const DbConfig& db,
                            const std::optional<std::filesystem::path>& resource_dir) {
  const auto& paths = state.paths();
  state.set_status(StartupStatus::make("locating", "Localizando PostgreSQL…"));
  auto bin = locate_postgres(resource_dir);
  if (!bin) return std::unexpected(bin.error());
  log::info(kLog, "PostgreSQL en {}", bin->string());
  auto exists = pg_cluster_exists(paths.pgdata);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) state.set_status(StartupStatus::make("initdb", "Creando la base de datos por primera vez…"));
  Result<ClusterStart> started = std::unexpected(AppError::internal("sin resultado"));
  try {
    started = runtime
                  .blocking([&] {
                    return ensure_and_start_postgres(*bin, paths.pgdata, paths.logs, db.admin_user, db.admin_password,
                                                     db.port, state.config().locale);
                  })
                  .get();
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(e.what()).context("hilo de arranque de PostgreSQL"));
  }
  if (!started) {
    if (auto closed = data_dir_closed_to_server(paths.data_dir, state.config().locale)) return std::unexpected(*closed);
    return std::unexpected(started.error());
  }
  if (started->created) log::info(kLog, "clúster creado en {}", paths.pgdata.string());
  // Under our lock a running server can only be one an earlier run of ours
  // left behind (it crashed): it is stopped on exit like one started here.
  // A retry finds running the server that its failed start started.
  bool ours = started->started || state.holds_instance_lock.load() || state.pg_started_here.load();
  if (!started->started && ours) log::info(kLog, "PostgreSQL de una ejecución anterior; se detendrá al salir");
  state.pg_started_here.store(ours);
  state.set_pg_bin(*bin);
  return started->created;
}

// Starts the embedded server again after it died under us; the server may
// refuse for a moment while the old one's processes end, so it is retried.
void recover_server(AppState& state) {
  const AppConfig config = state.config();
  const auto bin = state.pg_bin();
  if (!bin || !state.pg_started_here.load() || server_answers(config.db.port)) return;
  log::warn(kLog, "PostgreSQL dejó de responder en el puerto {}; se reinicia", config.db.port);
  constexpr int kAttempts = 30;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto started = ensure_and_start_postgres(*bin, state.paths().pgdata, state.paths().logs, config.db.admin_user,
                                             config.db.admin_password, config.db.port);
    if (started) {
      log::info(kLog, "PostgreSQL reiniciado; las conexiones se abren de nuevo");
      return;
    }
    log::warn(kLog, "reinicio de PostgreSQL fallido (intento {} de {}): {}", attempt, kAttempts,
              started.error().full_text());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  log::error(kLog, "PostgreSQL no se pudo reiniciar");
}

// The pool calls this when it cannot open a connection: one restart at a
// time runs on the blocking pool while commands answer that the database is away.
void schedule_server_recovery(AppState& state, Runtime& runtime) {
  if (state.server_recovering.exchange(true)) return;
  try {
    (void)runtime.blocking([&state] {
      try {
        recover_server(state);
      } catch (const std::exception& e) {
        log::error(kLog, "reinicio de PostgreSQL: {}", e.what());
      }
      state.server_recovering.store(false);
    });
  } catch (...) {
    state.server_recovering.store(false);
  }
}

// The steps of a start, in order; a retry begins at the one that failed.
enum class BootStep { Checks, Server, Schema, Pool };

// Whether the data folder holds its cluster already (a warm start).
bool cluster_in_place(const AppState& state) {
  auto exists = pg_cluster_exists(state.paths().pgdata);
  return exists && *exists;
}

// Asking whether the server's account may pass to the data folder takes a
// child process as that account (tens of ms on a busy machine, all before
// the server starts). A folder that already holds the cluster is asked only
// when the server's start fails (start_embedded); a new one before initdb.
Result<void> check_folders_and_config(AppState& state, const AppConfig& config) {
  if (auto fault = data_dir_fault(state.paths().data_dir, config.locale)) return std::unexpected(*fault);
  if (auto fault = state.config_fault()) return std::unexpected(*fault);
  if (config.mode == ConfigMode::Embedded && !cluster_in_place(state))
    if (auto closed = data_dir_closed_to_server(state.paths().data_dir, config.locale)) return std::unexpected(*closed);
  return {};
}

void set_ready(AppState& state) {
  StartupStatus ready = StartupStatus::make("ready", "");
  ready.ready = true;
  state.set_status(ready);
}

// Runs the start from `from` on; `at` tells the step it was in when it stopped.
Result<void> boot_from(AppState& state, Runtime& runtime, const std::optional<std::filesystem::path>& resource_dir,
                       BootStep from, BootStep& at) {
  const AppConfig config = state.config();
  at = BootStep::Checks;
  if (from <= BootStep::Checks)
    if (auto checked = check_folders_and_config(state, config); !checked) return checked;
  if (config.mode == ConfigMode::Cloud) {
    set_ready(state);
    return {};
  }
  // The server a failed start left running may have stopped since.
  if (from > BootStep::Server && config.mode == ConfigMode::Embedded && !server_answers(config.db.port))
    from = BootStep::Server;
  PhaseClock clock;
  bool cluster_created = false;
  at = BootStep::Server;
  if (config.mode == ConfigMode::Embedded && from <= BootStep::Server) {
    auto started = start_embedded(state, runtime, config.db, resource_dir);
    if (!started) return std::unexpected(started.error());
    cluster_created = *started;
    clock.done("servidor");
  }
  at = BootStep::Schema;
  std::optional<EarlyPool> early;
  if (from <= BootStep::Schema) {
    state.set_status(StartupStatus::make("migrating", "Actualizando el esquema…"));
    early = open_pool_early(config.db, cluster_created);
    // On a shop's own server (server mode) the administrator's step runs on
    // every start, as it always did; the skip is for the embedded cluster.
    bool schema_current = config.mode == ConfigMode::Embedded && early && early->schema_current;
    if (!schema_current) {
      auto admin = admin_connection(config.db);
      if (!admin) return std::unexpected(admin.error());
      clock.done("conexión del administrador");
      if (auto migrated = migrate(**admin, config.db); !migrated) return migrated;
    }
    clock.done("esquema");
  }

  at = BootStep::Pool;
  state.set_status(StartupStatus::make("connecting", "Conectando…"));
  // The early pool when it opened (a login the migrations have only now
  // made or changed connects after them).
  auto pool = early ? Result<std::shared_ptr<db::Pool>>(early->pool) : connect_pool(config.db);
  if (!pool) return std::unexpected(pool.error());
  clock.done("primera conexión de la aplicación");
  if (config.mode == ConfigMode::Embedded)
    (*pool)->set_on_unreachable([&state, &runtime] { schedule_server_recovery(state, runtime); });
  state.set_pool(*pool);
  set_ready(state);
  return {};
}

// A retry takes config.json as it is now: a file put right ends its fault,
// and a changed one begins the start anew. Answers whether it changed. A
// file gone meanwhile is not made again here: the record in memory holds
// the passwords of the cluster.
bool read_config_again(AppState& state) {
  const auto& file = state.paths().config_file;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return false;
  const AppConfig before = state.config();
  auto read = load_config_or_fault(file);
  if (!read) {
    log::error("Kestrova", "config: {}", config_fault_error(file, read.error()).full_text());
    state.set_config_fault(config_fault_words(file, read.error(), before.locale));
    return true;
  }
  const bool changed = state.config_fault() || serialize_config(*read) != serialize_config(before);
  if (changed) state.config_repaired(std::move(*read));
  return changed;
}

// One start and its retries: where the last one stopped.
struct BootRun {
  std::weak_ptr<AppState> state;
  Runtime* runtime;
  std::optional<std::filesystem::path> resource_dir;
  AfterBoot after_boot;
  BootStep resume = BootStep::Checks;
  bool retry = false;
};

void run_boot(BootRun& run) {
  auto state = run.state.lock();
  if (!state) return;
  if (run.retry && read_config_again(*state)) run.resume = BootStep::Checks;
  BootStep at = BootStep::Checks;
  Result<void> booted = std::unexpected(AppError::internal("sin resultado"));
  try {
    booted = boot_from(*state, *run.runtime, run.resource_dir, run.resume, at);
  } catch (const std::exception& e) {
    booted = std::unexpected(from_exception(e));
  }
  if (!booted) {
    run.resume = at;
    std::string text = booted.error().full_text();
    log::error(kLog, "arranque fallido: {}", text);
    StartupStatus failed = StartupStatus::make("failed", text);
    failed.failed = true;
    state->set_status(failed);
    return;
  }
  forget_old_attempts_daily(state, *run.runtime);
  if (run.after_boot && state->pg_bin() && state->config().mode == ConfigMode::Embedded)
    run.after_boot(*state, *run.runtime);
}

}  // namespace

// Answered keys of repeatable writes go once they are old (services/
// attempts.hpp): now, then once a day while the program runs. A failure is
// only logged; the next day tries again.
void forget_old_attempts_daily(std::weak_ptr<AppState> weak, Runtime& runtime) {
  auto state = weak.lock();
  if (!state) return;
  if (auto pool = state->pool()) {
    auto forgotten = [&]() -> Result<std::int64_t> {
      auto conn = db::db_conn(*pool, db::RequestContext::platform());
      if (!conn) return std::unexpected(conn.error());
      return with_pg([&]() -> Result<std::int64_t> {
        pqxx::nontransaction tx(**conn);
        return forget_old_attempts(tx);
      });
    }();
    if (!forgotten) log::warn(kLog, "claves de intento viejas: {}", forgotten.error().full_text());
    else if (*forgotten > 0) log::info(kLog, "claves de intento viejas borradas: {}", *forgotten);
  }
  runtime.after(std::chrono::hours(24), [weak, &runtime] { forget_old_attempts_daily(weak, runtime); });
}

Result<void> boot_sequence(AppState& state, Runtime& runtime, const std::optional<std::filesystem::path>& resource_dir) {
  BootStep at = BootStep::Checks;
  return boot_from(state, runtime, resource_dir, BootStep::Checks, at);
}

void boot_task(std::shared_ptr<AppState> state, Runtime& runtime, std::optional<std::filesystem::path> resource_dir,
               AfterBoot after_boot) {
  auto run = std::make_shared<BootRun>(BootRun{state, &runtime, std::move(resource_dir), std::move(after_boot)});
  // Only a failed start is run again, and it has ended by then (its status
  // says failed last): one run at a time touches `run`.
  state->set_start_again([run] {
    run->retry = true;
    run->runtime->spawn([run] { run_boot(*run); });
  });
  run_boot(*run);
}

}  // namespace kv
