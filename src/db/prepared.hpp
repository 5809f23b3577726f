#pragma once
// Statements of the hot paths (checkout, search), kept prepared on each pooled
// connection: libpqxx records the name once per connection and prepares it on
// the server at its first use (again after a reconnect), so later calls skip
// parsing and planning.
#include <utility>

#include <pqxx/pqxx>

#include "db/pqxx_optional.hpp"

namespace kv::db {

template <typename... Args>
pqxx::result exec_prepared(pqxx::transaction_base& tx, const char* name, const char* sql, Args&&... args) {
  tx.conn().prepare(name, sql);
  return tx.exec_prepared(name, std::forward<Args>(args)...);
}

}  // namespace kv::db
