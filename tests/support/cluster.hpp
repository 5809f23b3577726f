#pragma once
// One throw-away PostgreSQL cluster per test binary, booted through the real
// boot sequence in a temporary data directory, so commands run as they do in
// the program: through the pool, as the restricted application login.
#include <cstdint>
#include <memory>

#include "db/connection.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv::test {

// Test servers' ports: below the kernel's ephemeral range (32768 on).
inline constexpr int kFirstTestPort = 20000;
inline constexpr int kLastTestPort = 32000;
// A loopback port nobody listens on, claimed for this process until it ends:
// no other test process is handed it meanwhile.
std::uint16_t free_port();

class TestCluster {
 public:
  // Started on first use, stopped when the test binary exits.
  static TestCluster& shared();

  std::shared_ptr<AppState> state() const { return state_; }
  Runtime& runtime() { return *runtime_; }
  DbConfig db() const { return state_->config().db; }
  // A superuser connection to the application database (fixtures, checks).
  std::unique_ptr<db::Connection> admin() const;
  // Removes every business and what belongs to it, users, sessions, audit
  // rows and login attempts; keeps the schema and its seed.
  void reset_data() const;

  ~TestCluster();

 private:
  TestCluster();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace kv::test
