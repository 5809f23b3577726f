// Kestrova: the process entry. The core does the start-up; this file owns the
// window (when built with it) and the end of the process.
#include <csignal>
#include <cstdio>
#include <span>

#include "startup/entry.hpp"
#include "state/runtime.hpp"

#if KV_WITH_SHELL
#include "shell/shell.hpp"
#endif

namespace {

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

  auto started = kv::start_process(args);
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
  auto started = kv::start_process(args);
  if (auto* code = std::get_if<int>(&started)) return *code;
  return kv::shell::run(std::get<std::shared_ptr<kv::AppState>>(started), args);
#else
  return wait_for_stop_signal(args);
#endif
}
