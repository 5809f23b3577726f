#pragma once
// Commands sent as the page sends them: a name and JSON arguments through the
// dispatcher of the shared test cluster, one answer each.
#include <future>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace kv::test {

// The one answer of a command.
struct Outcome {
  bool handled = false;  // the dispatcher knew the name
  bool ok = false;
  json value;
  std::string error;
  std::string kind = {};  // a refusal's word ("recorded", "done"), else empty
};

// Sends a command without waiting; an unknown name is reported as a test
// failure and answered at once, unhandled.
std::future<Outcome> send_command(std::string_view name, json args);
// Sends a command and waits for its answer.
Outcome call(std::string_view name, json args = json::object());
// The value of a command that must succeed (a failure is reported).
json call_ok(std::string_view name, json args = json::object());
// The error text of a command that must fail (a success is reported).
std::string call_refused(std::string_view name, json args = json::object());

}  // namespace kv::test
