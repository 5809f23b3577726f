#include "support/commands.hpp"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "support/cluster.hpp"

namespace kv::test {

namespace {

Dispatcher& dispatcher() {
  static Dispatcher shared(TestCluster::shared().state(), TestCluster::shared().runtime());
  return shared;
}

}  // namespace

std::future<Outcome> send_command(std::string_view name, json args) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  Reply reply{[promise](json v) { promise->set_value({true, true, std::move(v), {}, {}}); },
              [promise](Failure e) { promise->set_value({true, false, nullptr, std::move(e.text), std::move(e.kind)}); }};
  bool handled = dispatcher().dispatch(name, std::move(args), std::move(reply));
  EXPECT_TRUE(handled) << name;
  if (!handled) promise->set_value({false, false, nullptr, "unknown command " + std::string(name), {}});
  return future;
}

Outcome call(std::string_view name, json args) { return send_command(name, std::move(args)).get(); }

json call_ok(std::string_view name, json args) {
  Outcome out = call(name, std::move(args));
  EXPECT_TRUE(out.ok) << name << ": " << out.error;
  return out.value;
}

std::string call_refused(std::string_view name, json args) {
  Outcome out = call(name, std::move(args));
  EXPECT_FALSE(out.ok) << name << " succeeded: " << out.value.dump();
  return out.error;
}

}  // namespace kv::test
