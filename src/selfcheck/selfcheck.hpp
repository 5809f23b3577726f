#pragma once
// The self-test: boots the configured database as the window would, runs the
// checks against the test business and reports; no window is built.
#include <filesystem>
#include <optional>

#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv {

// True when a check failed (the process then exits with 1).
bool run_selfcheck(Runtime& runtime, AppPaths paths, const std::optional<std::filesystem::path>& resource_dir);

}  // namespace kv
