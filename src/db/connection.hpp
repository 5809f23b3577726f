#pragma once
// Connections to PostgreSQL. Settings travel as key/value pairs to libpq
// (never as one concatenated text), over plain TCP with a 10 s connect time-out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "db/pqxx_optional.hpp"
#include "error/app_error.hpp"
#include "state/config.hpp"

namespace kv::db {

// How long a new connection may take before it is given up: a server that
// took the connection and never answered it (stopped, hung) is not waited for.
inline constexpr int kConnectTimeoutSeconds = 10;

struct ClientConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string options;  // server settings for the session ("-c name=value …"), or empty
  int connect_timeout_s = kConnectTimeoutSeconds;
};

// How soon a connection notices a dead link (see open_connection).
inline constexpr int kKeepaliveIdleSeconds = 5;
inline constexpr int kUnacknowledgedLimitMs = 10'000;

// "disable" for this machine (the private server has no TLS), else "prefer":
// a server elsewhere on the network is reached encrypted when it offers it.
std::string sslmode_for(const std::string& host);

ClientConfig db_client_config(const DbConfig& db, std::string user, std::string password, std::string database);

// What the connection's socket had sent when its last answer came (results
// and errors alike), noted on the connection's own thread as each comes: a
// statement waits for the server exactly while more has been sent since.
struct AnswerMark {
  std::atomic<std::uint64_t> bytes_sent{0};
};

namespace detail {
// libpqxx 6 only knows conninfo strings; this policy hands libpq the settings
// as key/value arrays instead, so no value can change what another one says.
class ParamsConnect final : public pqxx::connectionpolicy {
 public:
  explicit ParamsConnect(const std::string& encoded) : pqxx::connectionpolicy(encoded) {}
  handle do_startconnect(handle orig) override;
  handle do_disconnect(handle orig) noexcept override;
  handle raw() const noexcept { return raw_; }
  const std::shared_ptr<AnswerMark>& answers() const noexcept { return answers_; }

 private:
  handle raw_ = nullptr;
  std::shared_ptr<AnswerMark> answers_ = std::make_shared<AnswerMark>();
};
}  // namespace detail

// A libpqxx connection opened with PQconnectdbParams.
class Connection final : public pqxx::connection_base {
 public:
  explicit Connection(const std::string& encoded_settings);
  ~Connection() noexcept;
  // The libpq handle, for what libpqxx 6 does not tell (transaction status).
  pqxx::connectionpolicy::handle raw() const noexcept { return policy_.raw(); }
  // Where each answer is noted (see StatementWatch), whichever libpq
  // connection libpqxx has opened, a reconnect's too.
  const std::shared_ptr<AnswerMark>& answers() const noexcept { return policy_.answers(); }

  // The session variables the pool last set on this connection (empty when
  // unknown), so a connection handed out again for the same business and
  // user needs no round trip to set them.
  std::string session_context;
  // db_conn left the member check to the transaction's BEGIN (CheckedWork).
  bool member_check_pending = false;

 private:
  std::string encoded_;  // must outlive the policy that reads it
  detail::ParamsConnect policy_;
};

std::unique_ptr<Connection> open_connection(const ClientConfig& config);

// An administrator connection of the boot; errors carry the context
// "conectando a {host}:{port}/{database} como {user}".
Result<std::unique_ptr<Connection>> db_connect(const DbConfig& db, const std::string& user,
                                               const std::string& password, const std::string& database);

}  // namespace kv::db
