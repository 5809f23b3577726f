/*
 * Builds PostgreSQL client settings as a JSON array of key/value pairs and opens connections with
 * them. The array travels as the encoded string that Connection gives to its ParamsConnect policy,
 * which parses it back into parallel arrays for PQconnectdbParams. Once connected, the policy
 * hands the connection and the shared AnswerMark to note_answers and keeps the raw handle until
 * disconnect clears it. db_connect wraps open_connection and turns any exception into an AppError
 * that names the host, port, database and user.
 */
#include "db/connection.hpp"

#include <libpq-fe.h>

#include <pqxx/except>

#include "db/statement_watch.hpp"
#include "json/strict.hpp"
#include "money/text.hpp"

namespace kv::db {
namespace detail {

ParamsConnect::handle ParamsConnect::do_startconnect(handle orig) {
  // A handle that is already open is returned as is; only a null one starts a new connection.
  if (orig) return orig;
  json pairs = json::parse(options());
  std::vector<std::string> keys, values;
  for (const auto& p : pairs) {
    keys.push_back(p[0].get<std::string>());
    values.push_back(p[1].get<std::string>());
  }
  // These pointers point into keys and values, so both vectors stay alive and unchanged until
  // PQconnectdbParams returns.
  std::vector<const char*> k, v;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  // libpq reads the keywords up to a null entry. The 0 for expand_dbname keeps a dbname value
  // literal instead of parsing it as connection text.
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(k.data(), v.data(), 0);
  // PQconnectdbParams returns null only when it cannot allocate.
  if (!conn) throw std::bad_alloc();
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = trim_line_end(PQerrorMessage(conn));
    PQfinish(conn);
    throw pqxx::broken_connection(message);
  }
  if (!note_answers(conn, *answers_)) {
    PQfinish(conn);
    throw pqxx::broken_connection("no se pudo vigilar la conexión");
  }
  raw_ = conn;
  return conn;
}

ParamsConnect::handle ParamsConnect::do_disconnect(handle orig) noexcept {
  // Cleared before the base closes the handle, so raw() never gives a finished connection.
  raw_ = nullptr;
  return pqxx::connectionpolicy::do_disconnect(orig);
}

}  // namespace detail

Connection::Connection(const std::string& encoded_settings)
    : pqxx::connection_base(policy_), encoded_(encoded_settings), policy_(encoded_) {
  // The connection is opened here, after encoded_ and policy_ have been built.
  init();
}

Connection::~Connection() noexcept { close(); }


ClientConfig db_client_config(const DbConfig& db, std::string user, std::string password, std::string database) {
  // The options are empty and the connect time-out is 10 s.
  return ClientConfig{db.host, db.port, std::move(user), std::move(password), std::move(database), std::string(), 10};
}

std::string sslmode_for(const std::string& host) {
  bool local = host.empty() || host == "localhost" || host == "::1" || host.starts_with("127.") || host.starts_with("/");
  return local ? "disable" : "prefer";
}

std::unique_ptr<Connection> open_connection(const ClientConfig& c) {
  json pairs = json::array({
      {"host", c.host},
      {"port", std::to_string(c.port)},
      {"user", c.user},
      {"password", c.password},
      {"dbname", c.database},
      {"application_name", "Kestrova"},
      {"connect_timeout", std::to_string(c.connect_timeout_s)},
      {"sslmode", sslmode_for(c.host)},
      {"client_encoding", "UTF8"},
      // A link that died under an idle or waiting connection (a cable, a
      // router, a server machine that lost power) is noticed in seconds, not
      // after the system's two hours: probes after 5 s of silence, every 2 s,
      // three unanswered end it; data unacknowledged for 10 s ends it too.
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(kKeepaliveIdleSeconds)},
      {"keepalives_interval", "2"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", std::to_string(kUnacknowledgedLimitMs)},
  });
  // The options pair is added only when there are options, so an empty value never reaches libpq.
  if (!c.options.empty()) pairs.push_back({"options", c.options});
  return std::make_unique<Connection>(pairs.dump());
}

Result<std::unique_ptr<Connection>> db_connect(const DbConfig& db, const std::string& user, const std::string& password,
                                               const std::string& database) {
  try {
    return open_connection(db_client_config(db, user, password, database));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(trim_line_end(e.what())).context(
        "conectando a " + db.host + ":" + std::to_string(db.port) + "/" + database + " como " + user));
  }
}

}  // namespace kv::db
