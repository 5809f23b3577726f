#pragma once
// The desktop window program: single-instance guard, the window with the
// embedded front end, the command bridge, the boot and the stop of the server.
#include <memory>
#include <span>

#include "state/app_state.hpp"

namespace kv::shell {

// Runs the window until it is closed (or SIGINT/SIGTERM arrives) and gives
// the exit code: 0 after a normal end and for a second launch that handed
// over to the running copy, 101 when the window cannot be built or a copy
// that holds the data directory neither answers nor ends. A restart asked by
// the page re-executes the program instead of returning.
int run(std::shared_ptr<AppState> state, std::span<char* const> args);

}  // namespace kv::shell
