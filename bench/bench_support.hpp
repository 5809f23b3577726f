#pragma once
// What the benchmarks share: the clock, a command timed through the
// dispatcher, two businesses of one size, so that row-level security has
// something to filter, and a command measured beside its floor in turns.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

namespace kv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One call of `command`, awaited; false (and the error printed) when it failed.
inline bool dispatch_wait(Dispatcher& dispatcher, const char* command, const json& args) {
  std::promise<bool> done;
  dispatcher.dispatch(command, args,
                      Reply{[&done](json) { done.set_value(true); },
                            [&done, command](std::string error) {
                              std::fprintf(stderr, "%s failed: %s\n", command, error.c_str());
                              done.set_value(false);
                            }});
  return done.get_future().get();
}

// The mean time of one call of `command`, each awaited before the next.
inline double mean_dispatch_ms(Dispatcher& dispatcher, const char* command, const json& args, int calls) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) dispatch_wait(dispatcher, command, args);
  return ms_since(start) / calls;
}

// Sets the session variables the policies read, on a bare connection.
inline void act_as(pqxx::transaction_base& tx, std::int64_t org, std::int64_t user) {
  tx.exec_params("SELECT set_config('app.current_org_id', $1, false), set_config('app.current_user_id', $2, false)",
                 std::to_string(org), std::to_string(user));
}

struct Shop {
  std::int64_t org = 0, store = 0, user = 0;
};

// Businesses "banco" and "vecino", each with its main store filled by
// `fill(tx, shop)`; answers the first, with a user named `user_name`.
template <class Fill>
Shop two_businesses(const char* user_name, Fill fill) {
  return test::AdminDb().write([&](pqxx::work& tx) {
    Shop mine;
    for (const char* slug : {"banco", "vecino"}) {
      Shop s;
      s.org = test::insert_business(tx, {.name = std::string("Banco ") + slug, .slug = slug});
      s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
      fill(tx, s);
      if (mine.org == 0) mine = s;
    }
    mine.user = test::insert_user(tx, {.email = "banco@prueba.do", .name = user_name});
    return mine;
  });
}

// ---- a command beside its floor, in turns ----------------------------------------

// The command through the dispatcher, as the screens call it.
class App {
 public:
  App() : dispatcher_(test::TestCluster::shared().state(), test::TestCluster::shared().runtime()) {}
  void run(const char* name, json args) {
    std::promise<std::string> answer;
    auto done = answer.get_future();
    dispatcher_.dispatch(name, std::move(args),
                         Reply{[&](json) { answer.set_value(""); }, [&](std::string e) { answer.set_value(e); }});
    std::string error = done.get();
    if (!error.empty()) throw std::runtime_error(std::string(name) + ": " + error);
  }

 private:
  Dispatcher dispatcher_;
};

// The floor's side: the administrator (whom the policies do not hold) on a
// bare libpq connection, with the login's settings.
class Admin {
 public:
  // Parameters as text; NULL where none is given.
  using Params = std::vector<std::optional<std::string>>;

  Admin() {
    DbConfig db = test::TestCluster::shared().db();
    std::string port = std::to_string(db.port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {db.host.c_str(), port.c_str(), db.database.c_str(), db.admin_user.c_str(),
                            db.admin_password.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    // What the application's login runs with (its pool and its role).
    for (const char* setting : {"SET TimeZone = 'America/Santo_Domingo'", "SET jit = off",
                                "SET max_parallel_workers_per_gather = 0"})
      PQclear(PQexec(conn_, setting));
  }
  ~Admin() { PQfinish(conn_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // A search by text, planned on each call with the text known, as the
  // program plans its searches (its id functions run EXECUTE with the
  // pattern): a generic plan cannot pick a trigram or prefix index for it.
  void run_planned(const std::string& sql, const Params& params) {
    auto raw = texts(params);
    PGresult* r = check(PQexecParams(conn_, sql.c_str(), static_cast<int>(raw.size()), nullptr, raw.data(), nullptr,
                                     nullptr, 0),
                        PGRES_TUPLES_OK);
    receive(r);
  }

  // Runs the statement, prepared on its first run (a floor is not planned
  // afresh on every call), reading every row as the client would.
  void run(const std::string& sql, const Params& params) {
    auto [named, fresh] = prepared_.try_emplace(sql, "floor_" + std::to_string(prepared_.size()));
    if (fresh) check(PQprepare(conn_, named->second.c_str(), sql.c_str(), 0, nullptr), PGRES_COMMAND_OK);
    auto raw = texts(params);
    PGresult* r = check(PQexecPrepared(conn_, named->second.c_str(), static_cast<int>(raw.size()), raw.data(),
                                       nullptr, nullptr, 0),
                        PGRES_TUPLES_OK);
    receive(r);
  }

  // A statement that answers no rows (BEGIN, DROP …), as it stands.
  void command(const char* sql) { PQclear(check(PQexec(conn_, sql), PGRES_COMMAND_OK)); }

 private:
  static std::vector<const char*> texts(const Params& params) {
    std::vector<const char*> raw;
    for (const auto& p : params) raw.push_back(p ? p->c_str() : nullptr);
    return raw;
  }
  // Every row read as the client would.
  static void receive(PGresult* r) {
    for (int row = 0; row < PQntuples(r); ++row)
      for (int col = 0; col < PQnfields(r); ++col) (void)PQgetvalue(r, row, col);
    PQclear(r);
  }
  PGresult* check(PGresult* r, ExecStatusType wanted) {
    if (PQresultStatus(r) != wanted) {
      std::string message = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(message);
    }
    return r;
  }
  PGconn* conn_ = nullptr;
  std::map<std::string, std::string> prepared_;
};

// The median of `rounds` timings of each side, taken in turns so a busy
// moment of the machine falls on both, once every worker thread has run the
// command: a worker's first long answer faults in fresh memory (shown apart
// as the first call).
struct Figure {
  std::string name;
  double app_ms = 0, floor_ms = 0, first_ms = 0;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline Figure measure(std::string name, int rounds, const std::function<void(int)>& app,
                      const std::function<void(int)>& floor) {
  double first_ms = 0;
  const int warm_up = static_cast<int>(test::TestCluster::shared().runtime().workers()) + 1;
  for (int i = 0; i < warm_up; ++i) {
    auto start = Clock::now();
    app(i);
    if (i == 0) first_ms = ms_since(start);
    floor(i);
  }
  std::vector<double> a, f;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    app(i);
    a.push_back(ms_since(start));
    start = Clock::now();
    floor(i);
    f.push_back(ms_since(start));
  }
  Figure out{std::move(name), median(a), median(f), first_ms};
  std::printf("%-34s %10.2f %10.2f %8.2f %10.2f\n", out.name.c_str(), out.app_ms, out.floor_ms,
              out.app_ms / out.floor_ms, out.first_ms);
  std::fflush(stdout);
  return out;
}

// The `index`th argument as a count (at least 1), else `fallback`.
inline int argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

}  // namespace kv::bench
