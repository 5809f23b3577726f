#pragma once
// The boot: from nothing to a pool of ready connections, phase by phase,
// published in the start-up status while the window is already open.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "error/app_error.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv {

// What runs after a successful embedded boot (the automatic backup), given
// by whoever starts the boot.
using AfterBoot = std::function<void(AppState&, Runtime&)>;

// Removes the old keys of repeatable writes now, then once a day while the
// program runs (boot_task calls it once the pool is up).
void forget_old_attempts_daily(std::weak_ptr<AppState> state, Runtime& runtime);

Result<void> boot_sequence(AppState& state, Runtime& runtime, const std::optional<std::filesystem::path>& resource_dir);
// Runs the boot and records its outcome in the status, then `after_boot`
// when an embedded server came up; never throws. A failed start can be run
// again (AppState::retry_start) from the step where it stopped.
void boot_task(std::shared_ptr<AppState> state, Runtime& runtime, std::optional<std::filesystem::path> resource_dir,
               AfterBoot after_boot);

}  // namespace kv
