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

// Called after a successful embedded boot (the automatic backup).
using AfterBootHook = std::function<void(AppState&, Runtime&)>;
void set_after_boot_hook(AfterBootHook hook);

Result<void> boot_sequence(AppState& state, Runtime& runtime, const std::optional<std::filesystem::path>& resource_dir);
// Runs the boot and records its outcome in the status; never throws.
void boot_task(std::shared_ptr<AppState> state, Runtime& runtime, std::optional<std::filesystem::path> resource_dir);

}  // namespace kv
