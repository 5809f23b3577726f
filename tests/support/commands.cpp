/*
 * Sends commands to the shared test cluster as the page does. One Dispatcher is built over the
 * cluster's state and run time. send_command wraps a promise in a Reply whose success and failure
 * callbacks each fill it once, and returns the future. call waits on that future, and call_ok and
 * call_refused add a test expectation on the result. With Keys::Fresh, a keyed command whose
 * arguments lack their key gets a random one first.
 */
#include "support/commands.hpp"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "commands/registry.hpp"
#include "state/config.hpp"
#include "support/cluster.hpp"

namespace kv::test {

namespace {

// Built on first use; that first call also boots the shared cluster through TestCluster::shared().
Dispatcher& dispatcher() {
  static Dispatcher shared(TestCluster::shared().state(), TestCluster::shared().runtime());
  return shared;
}

// A fresh key where a keyed row reads its key and the arguments hold none.
void add_fresh_key(std::string_view name, json& args) {
  // Unknown names, keyless commands and non-object arguments are left unchanged.
  const auto* row = commands::command_table().find(name);
  if (row == nullptr || !row->info.write.is_keyed() || !args.is_object()) return;
  // The key's place is a JSON pointer. If the key lives at /input/attempt_key, arguments with an
  // `input` object but no attempt_key get one. Arguments with no `input` at all, or with the key
  // already present (even as null), keep what they have.
  const json::json_pointer at{row->info.write.keyed_spec().key};
  const json::json_pointer parent = at.parent_pointer();
  if (!args.contains(parent) || !args.at(parent).is_object() || args.contains(at)) return;
  args[at] = new_installation_id();  // a random UUID, as the page makes its keys
}

}  // namespace

std::future<Outcome> send_command(std::string_view name, json args, Keys keys) {
  return send_command(dispatcher(), name, std::move(args), keys);
}

std::future<Outcome> send_command(Dispatcher& through, std::string_view name, json args, Keys keys) {
  if (keys == Keys::Fresh) add_fresh_key(name, args);
  // The promise is shared because both callbacks keep it and the dispatcher may answer after this
  // function returns.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  Reply reply{[promise](json v) {
                promise->set_value({true, true, std::move(v), {}, {}});
              },
              [promise](Failure e) {
                promise->set_value({true, false, nullptr, std::move(e.text), std::move(e.kind)});
              }};
  bool handled = through.dispatch(name, std::move(args), std::move(reply));
  EXPECT_TRUE(handled) << name;
  // An unknown name never reaches a callback, so the promise is filled here; otherwise the future
  // would never become ready.
  if (!handled) promise->set_value({false, false, nullptr, "unknown command " + std::string(name), {}});
  return future;
}

// Blocks until the dispatcher answers.
Outcome call(std::string_view name, json args, Keys keys) { return send_command(name, std::move(args), keys).get(); }

json call_ok(std::string_view name, json args, Keys keys) {
  Outcome out = call(name, std::move(args), keys);
  EXPECT_TRUE(out.ok) << name << ": " << out.error;
  return out.value;
}

std::string call_refused(std::string_view name, json args, Keys keys) {
  Outcome out = call(name, std::move(args), keys);
  EXPECT_FALSE(out.ok) << name << " succeeded: " << out.value.dump();
  return out.error;
}

}  // namespace kv::test
