#pragma once
#include "state/app_state.hpp"

namespace kv {

// Runs the self-test and gives the process exit code (1 when a check failed).
int run_selfcheck(const AppPaths& paths);

}  // namespace kv
