#pragma once
// The schema is created and upgraded by the SQL files compiled into the
// program, applied in name order, each with its record in one transaction.
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "error/app_error.hpp"
#include "state/config.hpp"

namespace kv::db {

struct Migration {
  std::string name;
  std::string_view text;
};

// The .sql files compiled into the program, in name order.
std::vector<Migration> embedded_migrations();

// Whether every migration compiled into the program is recorded as applied
// (one read; any connection that may read the records, the login's too).
bool all_migrations_recorded(Connection& conn);

// Applies the pending migrations over an administrator connection to the
// application database; gives the names applied, in order.
Result<std::vector<std::string>> run_migrations(Connection& admin, const DbConfig& db);
Result<std::vector<std::string>> run_migrations(Connection& admin, const DbConfig& db, std::vector<Migration> set);

}  // namespace kv::db
