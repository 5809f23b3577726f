#include "commands/search_seats.hpp"

#include <algorithm>
#include <optional>

namespace kv::commands {

std::shared_ptr<SearchSeats> SearchSeats::create(Runtime& runtime, std::size_t seats, std::chrono::milliseconds wait) {
  return std::shared_ptr<SearchSeats>(new SearchSeats(runtime, std::max<std::size_t>(1, seats), wait));
}

std::size_t SearchSeats::seats_for(const Runtime& runtime) { return std::max(1u, runtime.workers() / 2); }

void SearchSeats::enter(Call call) {
  std::deque<Call> superseded;
  std::uint64_t id = 0;
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    superseded = drop_superseded_locked();
    now = taken_ < seats_;
    if (now) {
      ++taken_;
    } else {
      id = next_id_++;
      waiting_.push_back(Waiting{id, std::move(call)});
    }
  }
  refuse(std::move(superseded), Refusal::Superseded);
  if (now) {
    start(std::move(call));
    return;
  }
  runtime_.after(wait_, [weak = weak_from_this(), id] {
    if (auto seats = weak.lock()) seats->give_up(id);
  });
}

// The seat is the call's until it has answered; then the next waiting call
// takes it.
void SearchSeats::start(Call call) {
  runtime_.spawn([self = shared_from_this(), call = std::move(call)] {
    call.run();
    self->leave();
  });
}

void SearchSeats::leave() {
  std::deque<Call> superseded;
  std::optional<Call> next;
  {
    std::lock_guard lock(mutex_);
    superseded = drop_superseded_locked();
    if (waiting_.empty()) {
      --taken_;
    } else {
      next = std::move(waiting_.front().call);
      waiting_.pop_front();
    }
  }
  refuse(std::move(superseded), Refusal::Superseded);
  if (next) start(std::move(*next));
}

void SearchSeats::give_up(std::uint64_t id) {
  std::deque<Call> late;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    if (found == waiting_.end()) return;
    late.push_back(std::move(found->call));
    waiting_.erase(found);
  }
  refuse(std::move(late), Refusal::Busy);
}

std::deque<SearchSeats::Call> SearchSeats::drop_superseded_locked() {
  std::deque<Call> out;
  std::deque<Waiting> kept;
  for (auto& w : waiting_) {
    if (w.call.turn && w.call.turn->superseded()) out.push_back(std::move(w.call));
    else kept.push_back(std::move(w));
  }
  waiting_ = std::move(kept);
  return out;
}

// Answered on a worker, as every spawned call is.
void SearchSeats::refuse(std::deque<Call> calls, Refusal why) {
  for (auto& call : calls)
    runtime_.spawn([call = std::move(call), why] { call.refuse(why); });
}

}  // namespace kv::commands
