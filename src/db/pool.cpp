#include "db/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <stdexcept>

#include "db/prepared.hpp"
#include "db/shop_time.hpp"
#include "log/log.hpp"
#include "money/text.hpp"
#include "state/app_state.hpp"

namespace kv::db {
namespace {

// The member's roles are a variable too: the check that rides on a BEGIN
// (no parameters there) reads the member from the variables.
constexpr const char* kSetSessionVariables =
    "SELECT set_config('TimeZone', $1, false), set_config('app.current_org_id', $2, false), "
    "set_config('app.current_user_id', $3, false), set_config('app.is_platform', $4, false), "
    "set_config('app.member_roles', $5, false)";
// The same, and whether the member still stands, in one round trip.
constexpr const char* kSetSessionVariablesForMember =
    "SELECT set_config('TimeZone', $1, false), set_config('app.current_org_id', $2, false), "
    "set_config('app.current_user_id', $3, false), set_config('app.is_platform', $4, false), "
    "set_config('app.member_roles', $5, false), core.member_still_admitted($6, $7, $5)";
constexpr const char* kMemberStands = "SELECT core.session_member_stands()";
constexpr const char* kBeginWithMemberCheck = "BEGIN; SELECT core.session_member_stands()";

std::string id_text(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : std::string(); }

// An idle connection has nothing to say: if its socket is readable, the server
// has ended it (or sent something we did not ask for), so it is not reused.
bool idle_connection_alive(Connection& conn) {
  PGconn* raw = conn.raw();
  if (!raw || PQstatus(raw) != CONNECTION_OK) return false;
  pollfd p{PQsocket(raw), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string closed_reason(Connection& conn) {
  PGconn* raw = conn.raw();
  std::string text = trim_line_end(raw ? PQerrorMessage(raw) : "");
  return text.empty() ? "el servidor cerró la conexión" : text;
}

bool connection_open(Connection& conn) {
  PGconn* raw = conn.raw();
  return raw && PQstatus(raw) == CONNECTION_OK;
}

// A connection must come home outside any transaction; one that cannot be
// brought back to idle is not reused.
bool ready_for_reuse(Connection& conn) {
  PGconn* raw = conn.raw();
  if (!raw || PQstatus(raw) != CONNECTION_OK) return false;
  auto status = PQtransactionStatus(raw);
  if (status == PQTRANS_IDLE) return true;
  if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) return false;
  PGresult* res = PQexec(raw, "ROLLBACK");
  PQclear(res);
  return PQtransactionStatus(raw) == PQTRANS_IDLE;
}

}  // namespace

RequestContext RequestContext::of(const Session& session) {
  return RequestContext{session.org_id, session.user_id, false, session.member_roles};
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

void PooledConnection::cancel_statement() {
  if (pool_ && conn_) pool_->watch_.cancel(*conn_);
}

std::shared_ptr<Pool> Pool::create(ClientConfig config, std::size_t max_size, std::chrono::milliseconds wait,
                                   std::chrono::milliseconds silence_limit) {
  if (config.options.empty()) config.options = kTillStatementLimits;
  return std::shared_ptr<Pool>(new Pool(std::move(config), max_size, wait, silence_limit));
}

void Pool::set_on_unreachable(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_unreachable_ = std::move(hook);
}

void Pool::pass_turn() {
  ++serving_;
  while (gave_up_.erase(serving_) > 0) ++serving_;
}

PooledConnection Pool::acquire() {
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  bool ours = freed_.wait_for(lock, wait_, [&] { return serving_ == ticket && (!idle_.empty() || open_ < max_size_); });
  if (!ours) {
    // Whoever comes after must not wait behind a ticket nobody holds.
    if (serving_ == ticket) pass_turn();
    else gave_up_.insert(ticket);
    lock.unlock();
    freed_.notify_all();
    note_db_trouble(DbTrouble::Busy);
    throw std::runtime_error("ninguna conexión libre tras " + std::to_string(wait_.count()) + " ms");
  }
  pass_turn();
  std::unique_ptr<Connection> conn;
  // The connection given back last goes out first: at a quiet till one
  // server process stays warm (its caches, its plans) instead of each
  // checkout waking the one that has slept longest.
  while (!idle_.empty() && !conn) {
    conn = std::move(idle_.back());
    idle_.pop_back();
    if (!idle_connection_alive(*conn)) {
      log::warn("Kestrova::db", "conexión cerrada: {}", closed_reason(*conn));
      conn.reset();
      --open_;
    }
  }
  if (!conn) ++open_;  // this slot is ours while we open a new connection
  lock.unlock();
  freed_.notify_all();
  if (!conn) conn = open_new();
  watch_.watch(*conn);
  return PooledConnection(shared_from_this(), std::move(conn));
}

std::unique_ptr<Connection> Pool::open_new() {
  try {
    return open_connection(config_);
  } catch (...) {
    std::function<void()> hook;
    {
      std::lock_guard relock(mutex_);
      --open_;
      hook = on_unreachable_;
    }
    freed_.notify_all();
    note_db_trouble(DbTrouble::Unreachable);
    if (hook) hook();
    throw;
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  bool reusable = false;
  try {
    // A connection whose cancel is still on its way is not handed out: the
    // request could end the next caller's statement.
    reusable = connection_open(*conn) && watch_.cancel_settled(*conn) && ready_for_reuse(*conn);
  } catch (...) {
  }
  watch_.unwatch(*conn);  // after the ROLLBACK above, which it bounds too
  if (!reusable) {
    log::warn("Kestrova::db", "conexión cerrada: {}", closed_reason(*conn));
    conn.reset();
  }
  {
    std::lock_guard lock(mutex_);
    if (conn) idle_.push_back(std::move(conn));
    else --open_;
  }
  freed_.notify_all();
}

std::size_t Pool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

namespace {

// Sets the variables when they differ from the connection's, and checks the
// member when the context is a member's: at most one statement, none when
// the check is left to the caller's BEGIN.
bool set_context(Connection& conn, const RequestContext& context, MemberCheck check) {
  const std::string org = id_text(context.org_id), user = id_text(context.user_id);
  const std::string platform = context.is_platform ? "on" : "";
  const std::string roles = context.member_roles.value_or("");
  const std::string wanted = org + "/" + user + "/" + platform + "/" + roles;
  const bool member = context.member_roles && context.org_id && context.user_id;
  conn.member_check_pending = false;
  if (conn.session_context == wanted) {
    if (!member) return true;
    if (check == MemberCheck::WithBegin) {
      conn.member_check_pending = true;
      return true;
    }
    pqxx::nontransaction tx(conn);
    return exec_prepared(tx, "kv_member_stands", kMemberStands)[0][0].as<bool>();
  }
  pqxx::nontransaction tx(conn);
  conn.session_context.clear();
  bool admitted = true;
  if (member) {
    admitted = exec_prepared(tx, "kv_set_member_context", kSetSessionVariablesForMember, std::string(kShopTimeZone),
                             org, user, platform, roles, *context.user_id, *context.org_id)[0][5]
                   .as<bool>();
  } else {
    exec_prepared(tx, "kv_set_context", kSetSessionVariables, std::string(kShopTimeZone), org, user, platform, roles);
  }
  conn.session_context = wanted;
  return admitted;
}

}  // namespace

AppError member_not_admitted(const RequestContext& context) {
  note_db_trouble(DbTrouble::SessionEnded);
  return AppError::internal("el usuario " + id_text(context.user_id) + " ya no está admitido en el negocio " +
                            id_text(context.org_id) + " (pausado, sin un rol o eliminado)");
}

Result<PooledConnection> db_conn(Pool& pool, const RequestContext& context, MemberCheck check) {
  std::optional<PooledConnection> conn;
  try {
    conn.emplace(pool.acquire());
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e).context("pool de conexiones"));
  }
  // Only the pool sets these variables, outside any transaction, so they stay
  // as last set for as long as the connection lives.
  try {
    if (!set_context(conn->get(), context, check)) return std::unexpected(member_not_admitted(context));
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e));
  }
  return std::move(*conn);
}

CheckedWork::CheckedWork(Connection& conn)
    : pqxx::internal::namedclass{"CheckedWork"},
      pqxx::internal::basic_transaction(conn, "READ COMMITTED", pqxx::read_write),
      conn_(conn) {
  Begin();
}

CheckedWork::~CheckedWork() noexcept { End(); }

void CheckedWork::do_begin() {
  if (!conn_.member_check_pending) {
    dbtransaction::do_begin();
    return;
  }
  conn_.member_check_pending = false;
  admitted_ = direct_exec(kBeginWithMemberCheck)[0][0].as<bool>();
}

}  // namespace kv::db
