// Kestrova: the process entry. The core does the start-up; this file chooses
// between the self-test and the program, and hands the desktop program
// (when built with its window) the end of the process.
#include <csignal>
#include <cstdio>
#include <span>

#include "selfcheck/selfcheck.hpp"
#include "startup/entry.hpp"
#include "state/runtime.hpp"

#if KV_WITH_SHELL
#include "launch/desktop.hpp"
#endif

namespace {

// The self-test's exit code, or the state the program runs on.
std::variant<int, std::shared_ptr<kv::AppState>> start(std::span<char* const> args) {
  auto opened = kv::open_process();
  if (auto* code = std::get_if<int>(&opened)) return *code;
  const auto& paths = std::get<kv::AppPaths>(opened);
  if (kv::has_selfcheck_switch(args)) {
    kv::Runtime runtime;
    return kv::run_selfcheck(runtime, paths, std::nullopt) ? 1 : 0;
  }
  return kv::assemble_state(paths);
}

#if !KV_WITH_SHELL
// Without the window the program only keeps its state until told to stop.
int wait_for_stop_signal(std::span<char* const> args) {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and the main thread alone receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = start(args);
  if (auto* code = std::get_if<int>(&started)) return *code;
  auto state = std::get<std::shared_ptr<kv::AppState>>(started);

  kv::Runtime runtime;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  runtime.stop();
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::span<char* const> args(argv, static_cast<std::size_t>(argc));
#if KV_WITH_SHELL
  kv::launch::paint_on_cpu_without_gpu();
  auto started = start(args);
  if (auto* code = std::get_if<int>(&started)) return *code;
  return kv::launch::run_desktop(std::get<std::shared_ptr<kv::AppState>>(started), args);
#else
  return wait_for_stop_signal(args);
#endif
}
