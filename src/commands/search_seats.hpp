#pragma once
// Searches are asked at every key typed, and on a silent server each waits
// out the pool's bound: left to themselves they would take every worker,
// and the status, a sale or a drawer would wait behind them. They run on a
// few seats of the workers instead; the others stay free for every other
// command.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/superseded.hpp"
#include "state/runtime.hpp"

namespace kv::commands {

class SearchSeats : public std::enable_shared_from_this<SearchSeats> {
 public:
  // Why a call left without running.
  enum class Refusal { Superseded, Busy };

  struct Call {
    std::shared_ptr<db::SearchTurn> turn;  // none: a call no newer one ends
    std::function<void()> run;
    std::function<void(Refusal)> refuse;  // quick: it may be answered on any thread
  };

  // `seats` searches run at once; a call not under way within `wait` (no
  // seat came free, or no worker to run it) is refused as busy, as one
  // waiting for a connection is.
  static std::shared_ptr<SearchSeats> create(Runtime& runtime, std::size_t seats, std::chrono::milliseconds wait);
  // The seats of a run time: half its workers, at least one.
  static std::size_t seats_for(const Runtime& runtime);

  // Runs the call on a seat, now or once one is free, in the order calls
  // came; a call whose turn a newer one took before it got under way is
  // refused at once. A refusal never waits for a worker: it is answered
  // where it is found (the caller's thread, a call that ends, the run
  // time's timer).
  void enter(Call call);
  std::size_t seats() const { return seats_; }

 private:
  SearchSeats(Runtime& runtime, std::size_t seats, std::chrono::milliseconds wait)
      : runtime_(runtime), seats_(seats), wait_(wait) {}

  // A call from its entry until it runs or is refused: whichever comes
  // first settles it, once.
  struct Pending {
    explicit Pending(Call c) : call(std::move(c)) {}
    Call call;
    std::atomic<bool> settled{false};
    bool settle() { return !settled.exchange(true); }
    bool superseded() const { return call.turn && call.turn->superseded(); }
  };
  using Calls = std::vector<std::shared_ptr<Pending>>;

  // One of the seats, given back when this ends, however the call ends.
  class Seat {
   public:
    explicit Seat(std::shared_ptr<SearchSeats> seats) : seats_(std::move(seats)) {}
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { give_back(); }
    void give_back() noexcept;

   private:
    std::shared_ptr<SearchSeats> seats_;
  };

  void start(std::shared_ptr<Seat> seat, std::shared_ptr<Pending> pending) noexcept;
  void leave() noexcept;
  void give_up(const std::shared_ptr<Pending>& pending);
  void forget_locked(const std::shared_ptr<Pending>& pending);
  Calls drop_superseded_locked();
  static void refuse(const Calls& calls, Refusal why);

  Runtime& runtime_;
  const std::size_t seats_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
  std::deque<std::shared_ptr<Pending>> waiting_;  // for a seat
  Calls starting_;                                // seated, waiting for a worker
};

}  // namespace kv::commands
