#pragma once
// The checks, in order: the schema and services first, then every command.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "selfcheck/report.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv::selfcheck {

// What one run carries from one check to the next.
struct SuiteState {
  SuiteState(AppState& s, Runtime& r, SelfcheckReport& out) : state(s), runtime(r), report(out) {}
  AppState& state;
  Runtime& runtime;
  SelfcheckReport& report;
  std::shared_ptr<db::Pool> pool;
  std::int64_t org_id = 0;
  std::int64_t user_id = 0;
  std::int64_t store_id = 0;
  std::int64_t product_id = 0;
  std::optional<Session> session;
  // Set when the database holds another business than the test one: the
  // suite then stops without touching it.
  bool refused = false;
};

// The test business, its owner and the product every sale uses.
inline constexpr const char kTestBusinessName[] = "Zevizuv oz Eduved";
inline constexpr const char kTestOwnerEmail[] = "selfcheck@kestrova.invalid";
inline constexpr const char kDefaultOwnerPassword[] = "Sitron!4183";

Result<void> selfcheck_suite(AppState& state, Runtime& runtime, SelfcheckReport& report);
Result<void> core_checks(SuiteState& suite);
Result<void> command_checks(SuiteState& suite);

// The "id" member as a signed 64-bit integer; none for anything else.
std::optional<std::int64_t> json_id(const json& value);

}  // namespace kv::selfcheck
