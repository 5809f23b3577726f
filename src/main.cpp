// Kestrova: the process entry. The core does the start-up; this file owns the
// window (when built with it) and the end of the process.
#include <csignal>
#include <cstdio>
#include <span>

#include "startup/entry.hpp"
#include "state/runtime.hpp"

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and the main thread alone receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = kv::start_process(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (auto* code = std::get_if<int>(&started)) return *code;
  auto state = std::get<std::shared_ptr<kv::AppState>>(started);

  kv::Runtime runtime;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  runtime.stop();
  return 0;
}
