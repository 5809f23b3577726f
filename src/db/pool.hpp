#pragma once
// The shared pool of application connections (the restricted login to which
// row-level security applies), and the request context every command's
// connection carries as session variables.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "db/connection.hpp"
#include "error/app_error.hpp"

namespace kv {
struct Session;
}

namespace kv::db {

struct RequestContext {
  std::optional<std::int64_t> org_id;
  std::optional<std::int64_t> user_id;
  bool is_platform = false;

  static RequestContext of(const Session& session);
  static RequestContext user_only(std::int64_t user_id) { return {std::nullopt, user_id, false}; }
  static RequestContext anonymous() { return {}; }
  static RequestContext platform() { return {std::nullopt, std::nullopt, true}; }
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

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(ClientConfig config, std::size_t max_size = 16);

  // Waits, first come first served, while every connection is in use.
  PooledConnection acquire();
  std::size_t open_count() const;
  std::size_t max_size() const { return max_size_; }

 private:
  friend class PooledConnection;
  Pool(ClientConfig config, std::size_t max_size) : config_(std::move(config)), max_size_(max_size) {}
  void give_back(std::unique_ptr<Connection> conn);

  const ClientConfig config_;
  const std::size_t max_size_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::uint64_t next_ticket_ = 0;  // FIFO order of waiters
  std::uint64_t serving_ = 0;
};

// Takes a pooled connection and sets its four session variables (time zone,
// business, user, platform flag) from the context.
Result<PooledConnection> db_conn(Pool& pool, const RequestContext& context);

}  // namespace kv::db
