#pragma once
// The start of the process up to the point where the window, the self-test
// or the test host takes over.
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "state/app_state.hpp"

namespace kv {

// What every start does first: starts libsodium, chooses and lays out the
// data directory and opens the log. The paths, or the exit code when the
// process cannot go on.
std::variant<int, AppPaths> open_process();

// What stops the start when config.json did not load, in words that name
// the file and the cause (never its content).
AppError config_fault_words(const std::filesystem::path& file, const ConfigFault& fault, std::string_view lang);

// Loads the configuration (defaults in memory when the file is broken) and
// assembles the application state.
std::shared_ptr<AppState> assemble_state(const AppPaths& paths);

// Both of the above, for a process that always runs the program.
std::variant<int, std::shared_ptr<AppState>> start_process();

bool has_selfcheck_switch(std::span<char* const> args);

}  // namespace kv
