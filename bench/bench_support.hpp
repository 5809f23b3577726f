#pragma once
// What the benchmarks share: the clock, a command timed through the
// dispatcher, and two businesses of one size, so that row-level security has
// something to filter.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>

#include "commands/dispatch.hpp"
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

}  // namespace kv::bench
