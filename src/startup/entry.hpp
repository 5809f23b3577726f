#pragma once
// The start of the process up to the point where the window takes over.
#include <memory>
#include <span>
#include <variant>

#include "state/app_state.hpp"

namespace kv {

// Chooses the data directory, opens the log, hands over to the self-test
// when asked (the exit code is returned), loads the configuration and
// assembles the application state.
std::variant<int, std::shared_ptr<AppState>> start_process(std::span<char* const> args);

bool has_selfcheck_switch(std::span<char* const> args);

}  // namespace kv
