// Database errors keep their kind from the SQL that caused them to the
// AppError a command sees: real statements through the pool, as the
// application login, against a small table made for the purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "db/prepared.hpp"
#include "error/app_error.hpp"
#include "i18n/catalogues.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

db::PooledConnection pooled() {
  auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext::anonymous());
  if (!conn) throw std::runtime_error(conn.error().full_text());
  return std::move(*conn);
}

// The error `sql` ends with, run in one transaction on a pooled connection.
AppError failure_of(const std::string& sql) {
  auto conn = pooled();
  take_db_trouble();
  Result<void> out = with_pg([&]() -> Result<void> {
    pqxx::work tx(conn.get());
    tx.exec(sql);
    tx.commit();
    return {};
  });
  if (out) throw std::runtime_error("no error from: " + sql);
  return out.error();
}

class DbErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pqxx::work tx(admin().connection());
    const std::string app = tx.quote_name(TestCluster::shared().db().user);
    tx.exec(
        "CREATE SCHEMA IF NOT EXISTS kinds;"
        "CREATE TABLE IF NOT EXISTS kinds.parent (id int PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS kinds.item (id int PRIMARY KEY, code text UNIQUE,"
        " parent_id int REFERENCES kinds.parent, qty int CHECK (qty >= 0), name text NOT NULL DEFAULT 'x',"
        " amount numeric(4,2));"
        "INSERT INTO kinds.item (id, code) VALUES (1, 'A') ON CONFLICT DO NOTHING;");
    tx.exec("GRANT USAGE ON SCHEMA kinds TO " + app + "; GRANT ALL ON ALL TABLES IN SCHEMA kinds TO " + app);
    tx.commit();
  }
};

TEST_F(DbErrors, EachStatementErrorKeepsItsKindAndConstraint) {
  struct Case {
    const char* what;
    std::string sql;
    DbKind kind;
    std::string constraint;
    DbTrouble trouble;
  };
  const Case cases[] = {
      {"unique", "INSERT INTO kinds.item (id, code) VALUES (2, 'A')", DbKind::UniqueViolation, "item_code_key",
       DbTrouble::None},
      {"foreign key", "INSERT INTO kinds.item (id, parent_id) VALUES (3, 99)", DbKind::ForeignKeyViolation,
       "item_parent_id_fkey", DbTrouble::None},
      {"check", "UPDATE kinds.item SET qty = -1 WHERE id = 1", DbKind::CheckViolation, "item_qty_check",
       DbTrouble::None},
      {"not null", "UPDATE kinds.item SET name = NULL WHERE id = 1", DbKind::NotNullViolation, "", DbTrouble::None},
      {"out of range", "UPDATE kinds.item SET amount = 1000 WHERE id = 1", DbKind::OutOfRange, "", DbTrouble::None},
      {"statement time-out", "SET LOCAL statement_timeout = '50ms'; SELECT pg_sleep(5)", DbKind::StatementTimeout, "",
       DbTrouble::Busy},
      // What the server answers when its disk refuses a new page (53100).
      {"disk full", "DO $$ BEGIN RAISE EXCEPTION 'could not extend file' USING ERRCODE = 'disk_full'; END $$",
       DbKind::DiskFull, "", DbTrouble::DiskFull},
      {"other", "SELECT * FROM kinds.nothing_here", DbKind::None, "", DbTrouble::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppError error = failure_of(c.sql);
    EXPECT_EQ(error.db_kind(), c.kind) << error.full_text();
    EXPECT_EQ(error.constraint(), c.constraint);
    EXPECT_FALSE(error.is_user());
    EXPECT_EQ(take_db_trouble(), c.trouble);
  }
}

TEST_F(DbErrors, ACommandAnswersItsOwnConflictOnlyForTheNamedConstraint) {
  Result<void> taken = std::unexpected(failure_of("INSERT INTO kinds.item (id, code) VALUES (4, 'A')"));
  Result<void> other = taken;
  answer_conflict(other, DbKind::UniqueViolation, "some_other_key", AppError::user("otro"));
  EXPECT_FALSE(other.error().is_user());
  answer_conflict(other, DbKind::ForeignKeyViolation, {}, AppError::user("otro"));
  EXPECT_FALSE(other.error().is_user());
  answer_conflict(taken, DbKind::UniqueViolation, "item_code_key", AppError::user("El código ya existe."));
  ASSERT_TRUE(taken.error().is_user());
  EXPECT_EQ(taken.error().message(), "El código ya existe.");
}

// A row another transaction holds ends in the lock's limit: busy.
TEST_F(DbErrors, ALockNotGrantedInTimeIsALockTimeout) {
  pqxx::work held(admin().connection());
  held.exec("SELECT 1 FROM kinds.item WHERE id = 1 FOR UPDATE");
  AppError error = failure_of("SET LOCAL lock_timeout = '100ms'; UPDATE kinds.item SET qty = 1 WHERE id = 1");
  held.abort();
  EXPECT_EQ(error.db_kind(), DbKind::LockTimeout) << error.full_text();
  EXPECT_EQ(take_db_trouble(), DbTrouble::Busy);
}

// A row changed and committed by someone else after this transaction's
// snapshot cannot be updated under repeatable read.
TEST_F(DbErrors, AConcurrentUpdateIsASerializationFailure) {
  auto conn = pooled();
  Result<void> out = with_pg([&]() -> Result<void> {
    pqxx::work tx(conn.get());
    tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    tx.exec("SELECT qty FROM kinds.item WHERE id = 1");
    admin().exec("UPDATE kinds.item SET qty = coalesce(qty, 0) + 1 WHERE id = 1");
    tx.exec("UPDATE kinds.item SET qty = 7 WHERE id = 1");
    tx.commit();
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().db_kind(), DbKind::SerializationFailure) << out.error().full_text();
  // What still fails so after a command's own tries asks the user to try again.
  EXPECT_EQ(take_db_trouble(), DbTrouble::Busy);
}

// A command's transaction that the server breaks is run again from the
// start: once broken, the next try commits; broken every time, it is tried
// a bounded number of times and answers "busy, try again", never the
// internal error.
TEST_F(DbErrors, ABrokenTransactionIsRunAgainThenAnswersBusy) {
  static std::atomic<int> attempts{0}, broken{0};
  commands::CommandTable table;
  table.add({.name = "contended_update", .guard = commands::Guard::none(), .write = commands::Write::none()}, {},
            +[](commands::CallContext& call) -> Result<json> {
              return call.in_transaction([](pqxx::transaction_base& tx) -> Result<json> {
                int attempt = ++attempts;
                tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
                tx.exec("SELECT qty FROM kinds.item WHERE id = 1");
                if (attempt <= broken) admin().exec("UPDATE kinds.item SET qty = coalesce(qty, 0) + 1 WHERE id = 1");
                tx.exec("UPDATE kinds.item SET qty = 7 WHERE id = 1");
                return json(attempt);
              });
            });
  Runtime runtime{1, 1};
  Dispatcher dispatcher(TestCluster::shared().state(), runtime, ShellHooks{}, table);
  auto run = [&] {
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    EXPECT_TRUE(dispatcher.dispatch("contended_update", json::object(),
                                    Reply{[&](json v) { answered.set_value("ok " + v.dump()); },
                                          [&](std::string error) { answered.set_value(std::move(error)); }}));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer in 30 s";
    return answer.get();
  };
  struct Case {
    int broken;
    std::string answer;
    int attempts;
  };
  const Case cases[] = {
      {1, "ok 2", 2},
      {1000, i18n::t(TestCluster::shared().state()->locale(), "common.db_busy"), kTransactionAttempts},
  };
  for (const auto& c : cases) {
    attempts = 0;
    broken = c.broken;
    EXPECT_EQ(run(), c.answer);
    EXPECT_EQ(attempts.load(), c.attempts);
  }
}

// The server ending the connection under a statement: unreachable.
TEST_F(DbErrors, AConnectionTheServerEndsIsAConnectionLoss) {
  auto conn = pooled();
  std::int64_t pid = 0;
  {
    pqxx::nontransaction tx(conn.get());
    pid = tx.exec1("SELECT pg_backend_pid()")[0].as<std::int64_t>();
  }
  EXPECT_TRUE(admin().row("SELECT pg_terminate_backend($1, 5000)", pid)[0].as<bool>());
  take_db_trouble();
  Result<void> out = with_pg([&]() -> Result<void> {
    pqxx::nontransaction tx(conn.get());
    tx.exec("SELECT 1");
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().db_kind(), DbKind::ConnectionLost) << out.error().full_text();
  EXPECT_EQ(take_db_trouble(), DbTrouble::Unreachable);
}

// Faults of our own inside database work are no database errors: they go on
// to the caller as they are, and only the server's refusals are translated.
TEST_F(DbErrors, OnlyTheDatabasesFailuresAreTranslated) {
  auto conn = pooled();
  auto run = [&](auto&& fault) {
    return with_pg([&]() -> Result<void> {
      pqxx::work tx(conn.get());
      fault(tx);
      return {};
    });
  };
  EXPECT_THROW(run([](pqxx::work& tx) { (void)tx.exec("SELECT 1 WHERE false").at(0); }), pqxx::range_error);
  EXPECT_THROW(run([](pqxx::work& tx) { (void)tx.exec1("SELECT 'x'")[0].as<int>(); }), pqxx::conversion_error);
  EXPECT_THROW(run([](pqxx::work&) { [[maybe_unused]] json parsed = json::parse("{"); }), json::parse_error);
  auto chosen = run([](pqxx::work&) { throw AppError::user("Elige otro nombre."); });
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().debug(), "User(Elige otro nombre.)");
}

// The log line of a refused statement says which one: a prepared
// statement by its name, any other by its text on one line.
TEST_F(DbErrors, TheErrorNamesTheRefusedStatement) {
  struct Case {
    const char* what;
    std::function<void(pqxx::work&)> statement;
    std::string named;
  };
  const Case cases[] = {
      {"prepared",
       [](pqxx::work& tx) {
         db::exec_prepared(tx, "kinds_insert_taken", "INSERT INTO kinds.item (id, code) VALUES (7, 'A')");
       },
       "PostgreSQL: sentencia kinds_insert_taken: "},
      {"text", [](pqxx::work& tx) { tx.exec("INSERT INTO kinds.item (id, code)\n     VALUES (8, 'A')"); },
       "PostgreSQL: sentencia INSERT INTO kinds.item (id, code) VALUES (8, 'A'): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = pooled();
    Result<void> out = with_pg([&]() -> Result<void> {
      pqxx::work tx(conn.get());
      c.statement(tx);
      return {};
    });
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().full_text().starts_with(c.named)) << out.error().full_text();
    EXPECT_EQ(out.error().message(), "PostgreSQL");
    EXPECT_TRUE(out.error().is(DbKind::UniqueViolation, "item_code_key"));
  }
}

// A command whose body trips over an empty result answers the internal
// text with the fault's own words, not as a database error.
TEST_F(DbErrors, ACommandsOwnFaultIsNotCalledADatabaseError) {
  commands::CommandTable table;
  table.add({.name = "first_of_nothing", .guard = commands::Guard::none(), .write = commands::Write::none()}, {},
            +[](commands::CallContext& call) -> Result<json> {
              return call.read_only([](pqxx::transaction_base& tx) -> Result<json> {
                return json(tx.exec("SELECT 1 WHERE false").at(0)[0].as<int>());
              });
            });
  Runtime runtime{1, 1};
  Dispatcher dispatcher(TestCluster::shared().state(), runtime, ShellHooks{}, table);
  std::promise<std::string> answered;
  auto answer = answered.get_future();
  ASSERT_TRUE(dispatcher.dispatch("first_of_nothing", json::object(),
                                  Reply{[&](json) { answered.set_value("ok"); },
                                        [&](std::string error) { answered.set_value(std::move(error)); }}));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer in 30 s";
  const std::string error = answer.get();
  EXPECT_TRUE(error.starts_with("Ocurrió un error interno.")) << error;
  EXPECT_EQ(error.find("PostgreSQL"), std::string::npos) << error;
}

}  // namespace
