#pragma once
// Waits in tests: a condition with a deadline, never a bare pause. Every
// deadline is stretched by KV_TEST_TIME_SCALE (default 1), so a slow or busy
// machine (CI on two cores) raises one setting instead of each test's limits.
#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace kv::test {

// KV_TEST_TIME_SCALE, read once; at least 1.
double time_scale();

// `base` as long as it may take on this machine.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Checks `ready` until it holds or the (scaled) deadline passes; the failure
// names `what` and how long was waited.
testing::AssertionResult wait_until(std::string_view what, const std::function<bool()>& ready,
                                    std::chrono::milliseconds within = std::chrono::seconds(60));

}  // namespace kv::test
