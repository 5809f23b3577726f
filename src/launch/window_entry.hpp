#pragma once
// The window is a module the program loads itself (kestrova-window.so,
// beside the program) once its database has begun to start: the program
// links none of GTK's and WebKit's libraries, whose loading took longer than
// the database's own start. This is what the two hand each other.
#include <csignal>
#include <memory>
#include <string>

#include "launch/instance_guard.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv::shell {

struct WindowStart {
  std::shared_ptr<AppState> state;
  Runtime& runtime;
  launch::InstanceGuard& guard;
  // Set by a SIGINT or SIGTERM that came before the window watched for them.
  const volatile std::sig_atomic_t& stop_signalled;
};

struct WindowEnd {
  enum class Kind { Closed, Restart, Failed };
  Kind kind = Kind::Closed;
  // What stopped the window, and why (Failed only).
  std::string what;
  std::string cause;
};

// The module's one entry: runs the window until it is closed.
using WindowMain = WindowEnd (*)(WindowStart& start);
inline constexpr char kWindowModuleFile[] = "kestrova-window.so";
inline constexpr char kWindowMainSymbol[] = "kv_window_main";

}  // namespace kv::shell
