#pragma once
// The front end reaches the back end only through named commands: a name and
// one JSON object of arguments in, one JSON value or one error text out.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/strict.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv {

namespace commands {
class CommandTable;
class SearchSeats;
}

// A failed command's answer: the text shown, and the word of a refusal of
// something already recorded or done ("recorded", "done"; else empty). A
// caller that wants only the text takes it as a string.
struct Failure {
  std::string text;
  std::string kind;
  operator std::string() const& { return text; }
  operator std::string() && { return std::move(text); }
};

// Exactly one call per command: ok with the value, or the failure.
struct Reply {
  std::function<void(json value)> ok;
  std::function<void(Failure failure)> fail;
};

// What the commands need of the window (absent in the test host and self-test).
struct ShellHooks {
  std::function<void()> restart;  // re-execute the program after PostgreSQL stopped
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, Runtime& runtime, ShellHooks hooks = {});
  // Over another table than the program's one (tests).
  Dispatcher(std::shared_ptr<AppState> state, Runtime& runtime, ShellHooks hooks, const commands::CommandTable& table);

  // Runs the command inline or spawns it; answers false, without touching
  // `reply`, for an unknown name (the caller answers "Command {} not found").
  bool dispatch(std::string_view name, json args, Reply reply);

  AppState& state() { return *state_; }
  Runtime& runtime() { return runtime_; }

 private:
  std::shared_ptr<AppState> state_;
  Runtime& runtime_;
  ShellHooks hooks_;
  const commands::CommandTable* table_;
  // Where searches run: never on every worker.
  std::shared_ptr<commands::SearchSeats> seats_;
};

}  // namespace kv
