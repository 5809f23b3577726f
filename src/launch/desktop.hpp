#pragma once
// The desktop program around its window: the single-instance guard, the
// database's start and stop, the window module's loading and the restart.
#include <memory>
#include <span>

#include "state/app_state.hpp"

namespace kv::launch {

// Runs the program until its window is closed (or SIGINT/SIGTERM arrives)
// and gives the exit code: 0 after a normal end and for a second launch that
// handed over to the running copy, 101 when the window cannot be loaded or
// built or a copy that holds the data directory neither answers nor ends. A
// restart asked by the page re-executes the program instead of returning.
int run_desktop(std::shared_ptr<AppState> state, std::span<char* const> args);

// Without a GPU (no DRI render node) the engine's GPU painting runs on a
// software GL and takes longer per frame than its CPU painting: the frame
// after a search step in a long list took 160–370 ms instead of 60–110.
// Chooses CPU painting then, unless the environment already says.
// Sets an environment variable, so it runs before any thread exists.
void paint_on_cpu_without_gpu();

}  // namespace kv::launch
