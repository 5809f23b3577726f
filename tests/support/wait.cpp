/*
 * Stretches test deadlines by a factor read once from KV_TEST_TIME_SCALE, and polls a condition
 * with growing pauses until it holds or the stretched deadline passes.
 */
#include "support/wait.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace kv::test {

double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("KV_TEST_TIME_SCALE");
    double value = text ? std::atof(text) : 1.0;
    // Unset, unparsable (atof gives 0) or below-one values all become 1, so the scale never
    // shortens a deadline.
    return value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
  // With a 500 ms base and a scale of 2.5 this gives 1250 ms; fractions are truncated toward zero.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * time_scale()));
}

testing::AssertionResult wait_until(std::string_view what, const std::function<bool()>& ready,
                                    std::chrono::milliseconds within) {
  auto limit = scaled(within);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Short checks first, then no more often than every 20 ms.
  auto pause = std::chrono::milliseconds(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << what
                                         << " (KV_TEST_TIME_SCALE raises the limit)";
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8 and 16 ms, then 20 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return testing::AssertionSuccess();
}

}  // namespace kv::test
