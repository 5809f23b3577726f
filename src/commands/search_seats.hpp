#pragma once
// Searches are asked at every key typed, and on a silent server each waits
// out the pool's bound: left to themselves they would take every worker,
// and the status, a sale or a drawer would wait behind them. They run on a
// few seats of the workers instead; the others stay free for every other
// command.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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
    std::function<void(Refusal)> refuse;
  };

  // `seats` searches run at once; a call that waits longer than `wait` for
  // a seat is refused as busy, as one waiting for a connection is.
  static std::shared_ptr<SearchSeats> create(Runtime& runtime, std::size_t seats, std::chrono::milliseconds wait);
  // The seats of a run time: half its workers, at least one.
  static std::size_t seats_for(const Runtime& runtime);

  // Runs the call on a seat, now or once one is free, in the order calls
  // came; a waiting call whose turn a newer one took is refused at once.
  void enter(Call call);
  std::size_t seats() const { return seats_; }

 private:
  SearchSeats(Runtime& runtime, std::size_t seats, std::chrono::milliseconds wait)
      : runtime_(runtime), seats_(seats), wait_(wait) {}
  struct Waiting {
    std::uint64_t id;
    Call call;
  };
  void start(Call call);
  void leave();
  void give_up(std::uint64_t id);
  std::deque<Call> drop_superseded_locked();
  void refuse(std::deque<Call> calls, Refusal why);

  Runtime& runtime_;
  const std::size_t seats_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
  std::uint64_t next_id_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace kv::commands
