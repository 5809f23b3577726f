#include "db/migrations.hpp"

#include <libpq-fe.h>

#include <algorithm>

#include "assets/embedded.hpp"
#include "log/log.hpp"
#include "money/text.hpp"

namespace kv::db {
namespace {

constexpr std::string_view kLog = "Kestrova::db";
constexpr const char* kCreateCoreSchema = "CREATE SCHEMA IF NOT EXISTS core";
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS core.schema_migrations (name text PRIMARY KEY, applied_at timestamptz NOT NULL "
    "DEFAULT now())";
constexpr const char* kAppliedNames = "SELECT name FROM core.schema_migrations";
constexpr const char* kBookkeepingExists = "SELECT to_regclass('core.schema_migrations') IS NOT NULL";
constexpr const char* kAsynchronousCommits = "SET synchronous_commit = off";
constexpr const char* kSynchronousCommits = "RESET synchronous_commit";
// Two processes booting at once must not both apply the same file.
constexpr const char* kLockMigrations = "SELECT pg_advisory_lock(7270420001)";
constexpr const char* kUnlockMigrations = "SELECT pg_advisory_unlock(7270420001)";
// The role's name and SCRAM verifier travel as bound values; the migrations
// read them with current_setting, so neither is ever part of SQL text.
constexpr const char* kSetAppLogin =
    "SELECT set_config('kestrova.app_role', $1, false), set_config('kestrova.app_password', $2, false)";
constexpr const char* kClearAppLogin =
    "SELECT set_config('kestrova.app_role', '', false), set_config('kestrova.app_password', '', false)";
constexpr std::string_view kRolePlaceholder = "${APP_ROLE}";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

std::vector<Migration> embedded_migrations() {
  std::vector<Migration> out;
  for (const auto& file : embedded::migrations()) {
    std::string path(file.path);
    if (path.empty() || path.ends_with("/")) continue;
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot + 1) != "sql") continue;
    out.push_back({name, embedded::as_text(file)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

namespace {

Result<std::string> scram_verifier(Connection& admin, const DbConfig& db) {
  char* verifier = PQencryptPasswordConn(admin.raw(), db.password.c_str(), db.user.c_str(), "scram-sha-256");
  if (!verifier) return std::unexpected(AppError::internal(PQerrorMessage(admin.raw())).context("cifrando la contraseña"));
  std::string out = verifier;
  PQfreemem(verifier);
  return out;
}

Result<std::vector<std::string>> apply_pending(Connection& admin, const DbConfig& db, std::vector<Migration> set) {
  std::vector<std::string> applied_now;
  std::vector<std::string> recorded;
  {
    pqxx::nontransaction tx(admin);
    for (const auto& row : tx.exec(kAppliedNames)) recorded.push_back(row[0].as<std::string>());
  }
  auto verifier = scram_verifier(admin, db);
  if (!verifier) return std::unexpected(verifier.error());
  {
    pqxx::nontransaction tx(admin);
    tx.exec_params(kSetAppLogin, db.user, *verifier);
  }
  const std::string role = admin.quote_name(db.user);
  std::sort(set.begin(), set.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& m : set) {
    if (std::find(recorded.begin(), recorded.end(), m.name) != recorded.end()) continue;
    if (!valid_utf8(m.text)) return std::unexpected(AppError::internal("migración no es UTF-8"));
    std::string batch = "BEGIN;\n" + replace_all(std::string(m.text), kRolePlaceholder, role) +
                        "\nINSERT INTO core.schema_migrations (name) VALUES (" + admin.quote(m.name) +
                        ");\nCOMMIT;";
    log::info(kLog, "aplicando migración {}", m.name);
    try {
      pqxx::nontransaction tx(admin);
      tx.exec(batch);
    } catch (const std::exception& e) {
      try {
        pqxx::nontransaction tx(admin);
        tx.exec("ROLLBACK");
      } catch (...) {
      }
      return std::unexpected(AppError::internal(trim_line_end(e.what())).context("migración " + m.name + " falló"));
    }
    applied_now.push_back(m.name);
  }
  return applied_now;
}

// The usual start: every file is recorded already. One read, no lock (a
// process applying right now has not committed its records, so this one then
// takes the long way and waits for the lock).
bool all_recorded(Connection& conn, const std::vector<Migration>& set) {
  std::vector<std::string> recorded;
  try {
    pqxx::nontransaction tx(conn);
    if (!tx.exec1(kBookkeepingExists)[0].as<bool>()) return false;
    for (const auto& row : tx.exec(kAppliedNames)) recorded.push_back(row[0].as<std::string>());
  } catch (const pqxx::sql_error&) {
    return false;
  }
  return std::all_of(set.begin(), set.end(), [&](const Migration& m) {
    return std::find(recorded.begin(), recorded.end(), m.name) != recorded.end();
  });
}

}  // namespace

bool all_migrations_recorded(Connection& conn) { return all_recorded(conn, embedded_migrations()); }

Result<std::vector<std::string>> run_migrations(Connection& admin, const DbConfig& db) {
  return run_migrations(admin, db, embedded_migrations());
}

Result<std::vector<std::string>> run_migrations(Connection& admin, const DbConfig& db, std::vector<Migration> set) {
  try {
    if (all_recorded(admin, set)) return std::vector<std::string>{};
    {
      pqxx::nontransaction tx(admin);
      // The CHECKPOINT at the end makes what was applied durable; until then
      // no commit waits for the disk.
      tx.exec(kAsynchronousCommits);
      tx.exec(kCreateCoreSchema);
      tx.exec(kCreateBookkeeping);
      tx.exec(kLockMigrations);
    }
    auto applied = apply_pending(admin, db, std::move(set));
    try {
      pqxx::nontransaction tx(admin);
      tx.exec(kClearAppLogin);
      tx.exec(kUnlockMigrations);
      tx.exec(kSynchronousCommits);
      // Only new schema is worth forcing to disk; a boot that applied nothing
      // has nothing to flush.
      if (applied && !applied->empty()) tx.exec("CHECKPOINT");
    } catch (...) {
      // Ending the connection releases the lock and the settings anyway.
    }
    return applied;
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(e.what()));
  }
}

}  // namespace kv::db
