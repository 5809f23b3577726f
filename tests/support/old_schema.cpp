/*
 * Creates an empty database on the shared test cluster and brings it to an earlier schema by
 * running only the embedded migrations that sort before a given name.
 */
#include "support/old_schema.hpp"

#include <stdexcept>

#include "db/migrations.hpp"
#include "support/cluster.hpp"

namespace kv::test {

Result<std::unique_ptr<db::Connection>> new_database(const std::string& name) {
  auto& cluster = TestCluster::shared();
  {
    auto admin = cluster.admin();
    pqxx::nontransaction tx(*admin);
    tx.exec("CREATE DATABASE " + tx.quote_name(name));
  }
  auto db = cluster.db();
  return db::db_connect(db, db.admin_user, db.admin_password, name);
}

void migrate_before(db::Connection& conn, std::string_view first_left_out) {
  auto migrations = db::embedded_migrations();
  // String comparison drops the named migration and every name that sorts after it.
  std::erase_if(migrations, [&](const db::Migration& m) { return m.name >= first_left_out; });
  auto ran = db::run_migrations(conn, TestCluster::shared().db(), migrations);
  if (!ran) throw std::runtime_error(ran.error().full_text());
}

}  // namespace kv::test
