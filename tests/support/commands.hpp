#pragma once
// Commands sent as the page sends them: a name and JSON arguments through the
// dispatcher of the shared test cluster, one answer each.
#include <future>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace kv {
class Dispatcher;
}

namespace kv::test {

// The one answer of a command.
struct Outcome {
  bool handled = false;  // the dispatcher knew the name
  bool ok = false;
  json value;
  std::string error;
  std::string kind = {};  // a refusal's word ("recorded", "done"), else empty
};

// How a keyed command is sent. As the page sends it, by default: with a
// key of its own, made afresh for the call where the arguments hold none
// (a key they hold, or an explicit null, is sent as it stands). Keyless:
// without one, as the self-check sends them.
enum class Keys { Fresh, Keyless };
inline constexpr Keys kKeyless = Keys::Keyless;

// Sends a command without waiting; an unknown name is reported as a test
// failure and answered at once, unhandled.
std::future<Outcome> send_command(std::string_view name, json args, Keys keys = Keys::Fresh);
// The same through another dispatcher (one over a run time of its own).
std::future<Outcome> send_command(Dispatcher& dispatcher, std::string_view name, json args, Keys keys = Keys::Fresh);
// Sends a command and waits for its answer.
Outcome call(std::string_view name, json args = json::object(), Keys keys = Keys::Fresh);
// The value of a command that must succeed (a failure is reported).
json call_ok(std::string_view name, json args = json::object(), Keys keys = Keys::Fresh);
// The error text of a command that must fail (a success is reported).
std::string call_refused(std::string_view name, json args = json::object(), Keys keys = Keys::Fresh);

}  // namespace kv::test
