#pragma once
// The shared pool of application connections (the restricted login to which
// row-level security applies), and the request context every command's
// connection carries as session variables.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <pqxx/transaction>
#include <pqxx/version>

#include "db/connection.hpp"
#include "db/statement_watch.hpp"
#include "error/app_error.hpp"

namespace kv {
struct Session;
}

namespace kv::db {

struct RequestContext {
  RequestContext() = default;
  RequestContext(std::optional<std::int64_t> org, std::optional<std::int64_t> user, bool platform,
                 std::optional<std::string> roles = std::nullopt)
      : org_id(org), user_id(user), is_platform(platform), member_roles(std::move(roles)) {}

  std::optional<std::int64_t> org_id;
  std::optional<std::int64_t> user_id;
  bool is_platform = false;
  // A logged-in member's command: the roles the session was let in with. The
  // connection then checks that the member still stands (see db_conn).
  std::optional<std::string> member_roles;

  static RequestContext of(const Session& session);
  static RequestContext user_only(std::int64_t user_id) { return {std::nullopt, user_id, false, std::nullopt}; }
  static RequestContext anonymous() { return {}; }
  static RequestContext platform() { return {std::nullopt, std::nullopt, true, std::nullopt}; }
};

class Pool;

// A connection borrowed from the pool; it goes home when this is dropped
// (rolled back first if a transaction was left open, discarded if broken).
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& get() const { return *conn_; }
  // Asks the server to cancel what this connection runs, and returns at
  // once; the connection then goes home only once the request has ended.
  void cancel_statement();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

// A till must never wait forever: how long a command waits for a free
// connection, and the limits every pooled connection runs its statements with.
inline constexpr std::chrono::milliseconds kPoolWait{10'000};
// JIT is off: a till's statements run in a millisecond, and the planner's
// guesses for set-returning functions and CTEs can cost one past the JIT
// threshold, so a checkout paid a second of compiling on every run.
inline constexpr const char* kTillStatementLimits = "-c statement_timeout=20s -c lock_timeout=5s -c jit=off";
// A statement the server has not answered by then is cut on our side (see
// StatementWatch). Past the server's own 20 s limit, which every pooled
// statement runs under (reports too), so a server that works always speaks
// first in its own words and only a silent one is cut.
inline constexpr std::chrono::milliseconds kServerSilenceLimit{25'000};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Connections get kTillStatementLimits unless the config sets its own options.
  static std::shared_ptr<Pool> create(ClientConfig config, std::size_t max_size = 16,
                                      std::chrono::milliseconds wait = kPoolWait,
                                      std::chrono::milliseconds silence_limit = kServerSilenceLimit);

  // Waits, first come first served, while every connection is in use; after
  // the pool's wait it throws (noting DbTrouble::Busy). A connection that
  // cannot be opened notes DbTrouble::Unreachable and calls the hook.
  PooledConnection acquire();
  std::size_t open_count() const;
  std::size_t max_size() const { return max_size_; }
  // Called (on the acquiring thread, without locks) when no connection opens.
  void set_on_unreachable(std::function<void()> hook);

 private:
  friend class PooledConnection;
  Pool(ClientConfig config, std::size_t max_size, std::chrono::milliseconds wait,
       std::chrono::milliseconds silence_limit)
      : config_(std::move(config)), max_size_(max_size), wait_(wait), watch_(silence_limit) {}
  void give_back(std::unique_ptr<Connection> conn);
  void pass_turn();  // with mutex_ held
  std::unique_ptr<Connection> open_new();

  const ClientConfig config_;
  const std::size_t max_size_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Connection>> idle_;  // the last given back at the end
  std::size_t open_ = 0;
  std::uint64_t next_ticket_ = 0;  // FIFO order of waiters
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> gave_up_;  // tickets whose waiter stopped waiting
  std::function<void()> on_unreachable_;
  StatementWatch watch_;  // last: its thread ends before the rest goes
};

// When the member check of a connection that already holds the member's
// variables is sent: at once, on its own, or with the BEGIN of the
// CheckedWork the caller opens next on the connection.
enum class MemberCheck { Now, WithBegin };

// Takes a pooled connection and sets its session variables (time zone,
// business, user, platform flag, the member's roles) from the context. For a
// member's context, the same round trip checks that the member is still
// admitted (account and membership active, the same roles); when not, the
// error notes DbTrouble::SessionEnded. A connection that holds the variables
// already sends no statement to set them, only the check (prepared), or
// none with MemberCheck::WithBegin.
Result<PooledConnection> db_conn(Pool& pool, const RequestContext& context, MemberCheck check = MemberCheck::Now);

// The error of a member who no longer stands (noting DbTrouble::SessionEnded).
AppError member_not_admitted(const RequestContext& context);

// A read-committed transaction, as pqxx::work, whose BEGIN carries the member
// check that db_conn left pending: one request for both.
//
// Pinned to libpqxx 6.4: it derives from pqxx::internal::basic_transaction
// and overrides do_begin, which are that version's internals (its commit,
// including the in-doubt report of a commit whose answer was lost, is the
// base's). Another version must be checked against them before this builds;
// tests/integration/db_errors_pgtest.cpp (CheckedWork.*) says what must hold.
static_assert(PQXX_VERSION_MAJOR == 6 && PQXX_VERSION_MINOR == 4,
              "CheckedWork rests on libpqxx 6.4's basic_transaction internals: check it against this version");
class CheckedWork final : public pqxx::internal::basic_transaction {
 public:
  explicit CheckedWork(Connection& conn);
  ~CheckedWork() noexcept override;
  CheckedWork(const CheckedWork&) = delete;
  CheckedWork& operator=(const CheckedWork&) = delete;

  // False when the check ran and the member no longer stands.
  bool admitted() const { return admitted_; }

 private:
  void do_begin() override;
  Connection& conn_;
  bool admitted_ = true;
};

}  // namespace kv::db
