// Where searches run: a few seats of the workers, in the order they came; a
// waiting search a newer one of its field took the place of leaves at once,
// and one that waits past the bound leaves as busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "commands/search_seats.hpp"
#include "db/superseded.hpp"
#include "state/runtime.hpp"
#include "support/wait.hpp"

using namespace kv;
using commands::SearchSeats;
using namespace std::chrono_literals;

namespace {

// Calls that hold their seat until let go.
class Held {
 public:
  std::function<void()> run() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      most_ = std::max(most_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return free_; });
      --running_;
    };
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    free_ = true;
    changed_.notify_all();
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0, most_ = 0;
  bool free_ = false;
};

// Lets the held calls go as the test ends, before the run time ends.
struct LetGoAtEnd {
  Held& held;
  ~LetGoAtEnd() { held.let_go(); }
};

struct Outcome {
  std::promise<std::optional<SearchSeats::Refusal>> promise;
  std::future<std::optional<SearchSeats::Refusal>> future = promise.get_future();
};

SearchSeats::Call call(std::shared_ptr<db::SearchTurn> turn, std::function<void()> run, Outcome& out) {
  return {std::move(turn),
          [run = std::move(run), &out] {
            run();
            out.promise.set_value(std::nullopt);
          },
          [&out](SearchSeats::Refusal why) { out.promise.set_value(why); }};
}

}  // namespace

TEST(SearchSeats, SearchesNeverTakeMoreThanTheirSeatsAndLeaveInWords) {
  // Declared so that the run time ends (its calls let go) before what they use.
  Held held;
  std::vector<Outcome> outs(6);
  Runtime runtime{4, 1};
  LetGoAtEnd let_go_at_end{held};
  auto seats = SearchSeats::create(runtime, SearchSeats::seats_for(runtime), test::scaled(1500ms));
  ASSERT_EQ(seats->seats(), 2u);
  // Two hold the seats; a third field waits; a fourth is typed past by a
  // fifth of its field; the sixth waits too.
  seats->enter(call(nullptr, held.run(), outs[0]));
  seats->enter(call(nullptr, held.run(), outs[1]));
  ASSERT_TRUE(test::wait_until("both seats taken", [&] { return held.running() == 2; }));
  seats->enter(call(db::search_turns().next("t/a"), held.run(), outs[2]));
  seats->enter(call(db::search_turns().next("t/b"), held.run(), outs[3]));
  seats->enter(call(db::search_turns().next("t/b"), held.run(), outs[4]));
  EXPECT_EQ(outs[3].future.wait_for(test::scaled(2s)), std::future_status::ready) << "typed past, still waiting";
  EXPECT_EQ(outs[3].future.get(), SearchSeats::Refusal::Superseded);

  // Waiting past the bound: busy, while the seats are still held.
  for (std::size_t i : {2u, 4u}) {
    ASSERT_EQ(outs[i].future.wait_for(test::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(outs[i].future.get(), SearchSeats::Refusal::Busy);
  }
  // A seat let go goes to the next call.
  seats->enter(call(nullptr, held.run(), outs[5]));
  held.let_go();
  for (std::size_t i : {0u, 1u, 5u}) {
    ASSERT_EQ(outs[i].future.wait_for(test::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(outs[i].future.get(), std::nullopt);
  }
  EXPECT_EQ(held.most(), 2);
}

// Every worker is held by other commands: a search with a seat but no worker
// to run it, and one waiting for a seat, leave as busy within the bound; one
// typed past before it started leaves at once. None of them needs a worker
// to be answered, and none ever runs.
TEST(SearchSeats, RefusalsAreAnsweredWhileEveryWorkerIsHeld) {
  Held held;
  std::vector<Outcome> outs(4);
  Runtime runtime{2, 1};
  LetGoAtEnd let_go_at_end{held};
  runtime.spawn(held.run());
  runtime.spawn(held.run());
  ASSERT_TRUE(test::wait_until("every worker held", [&] { return held.running() == 2; }));
  const auto bound = test::scaled(1500ms);
  auto seats = SearchSeats::create(runtime, 1, bound);
  const auto began = std::chrono::steady_clock::now();
  seats->enter(call(db::search_turns().next("w/a"), held.run(), outs[0]));  // the seat, no worker
  seats->enter(call(nullptr, held.run(), outs[1]));                         // waits for the seat
  seats->enter(call(db::search_turns().next("w/a"), held.run(), outs[2]));  // types past the first
  ASSERT_EQ(outs[0].future.wait_for(test::scaled(1s)), std::future_status::ready) << "typed past, still waiting";
  EXPECT_EQ(outs[0].future.get(), SearchSeats::Refusal::Superseded);
  for (std::size_t i : {1u, 2u}) {
    ASSERT_EQ(outs[i].future.wait_for(bound + test::scaled(3s)), std::future_status::ready) << i;
    EXPECT_EQ(outs[i].future.get(), SearchSeats::Refusal::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - began, bound - 100ms);
  }
  EXPECT_EQ(held.running(), 2);
  held.let_go();
  // The seat the refused call held comes back once a worker is free.
  seats->enter(call(nullptr, [] {}, outs[3]));
  ASSERT_EQ(outs[3].future.wait_for(test::scaled(5s)), std::future_status::ready);
  EXPECT_EQ(outs[3].future.get(), std::nullopt);
  EXPECT_EQ(held.most(), 2) << "a refused search ran";
}
