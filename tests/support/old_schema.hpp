#pragma once
// Databases of the shared test cluster kept at an earlier schema: what an
// older version of the program left on a shop's disk, before the migrations
// that came after it run.
#include <memory>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "error/app_error.hpp"

namespace kv::test {

// An empty database of the shared cluster, and its administrator's connection.
Result<std::unique_ptr<db::Connection>> new_database(const std::string& name);

// Applies the migrations whose names come before `first_left_out` (every
// later one stays out); throws with the runner's error when one fails.
void migrate_before(db::Connection& conn, std::string_view first_left_out);

}  // namespace kv::test
