#include "commands/search_seats.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace kv::commands {

std::shared_ptr<SearchSeats> SearchSeats::create(Runtime& runtime, std::size_t seats, std::chrono::milliseconds wait) {
  return std::shared_ptr<SearchSeats>(new SearchSeats(runtime, std::max<std::size_t>(1, seats), wait));
}

std::size_t SearchSeats::seats_for(const Runtime& runtime) { return std::max(1u, runtime.workers() / 2); }

void SearchSeats::Seat::give_back() noexcept {
  if (auto seats = std::move(seats_)) seats->leave();
}

void SearchSeats::enter(Call call) {
  auto pending = std::make_shared<Pending>(std::move(call));
  Calls superseded;
  std::shared_ptr<Seat> seat;
  {
    std::lock_guard lock(mutex_);
    superseded = drop_superseded_locked();
    if (taken_ < seats_) {
      ++taken_;
      seat = std::make_shared<Seat>(shared_from_this());
    } else {
      waiting_.push_back(pending);
    }
  }
  refuse(superseded, Refusal::Superseded);
  // Timed apart from the workers, which a stalled server may hold.
  runtime_.on_timer(wait_, [weak_seats = weak_from_this(), weak = std::weak_ptr<Pending>(pending)] {
    auto seats = weak_seats.lock();
    auto late = weak.lock();
    if (seats && late) seats->give_up(late);
  });
  if (seat) start(std::move(seat), std::move(pending));
}

// The seat is the call's until it has answered; then the next waiting call
// takes it. A call refused meanwhile only gives it back.
void SearchSeats::start(std::shared_ptr<Seat> seat, std::shared_ptr<Pending> pending) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      starting_.push_back(pending);
    }
    runtime_.spawn([self = shared_from_this(), seat, pending] {
      {
        std::lock_guard lock(self->mutex_);
        self->forget_locked(pending);
      }
      if (pending->settle()) pending->call.run();
      seat->give_back();
    });
  } catch (const std::exception& e) {
    log::error("Kestrova::commands", "una búsqueda no pudo empezar: {}", e.what());
    {
      std::lock_guard lock(mutex_);
      forget_locked(pending);
    }
    if (pending->settle()) pending->call.refuse(Refusal::Busy);
  }
}

void SearchSeats::leave() noexcept {
  Calls superseded;
  std::shared_ptr<Pending> next;
  std::shared_ptr<Seat> seat;
  {
    std::lock_guard lock(mutex_);
    superseded = drop_superseded_locked();
    while (!next && !waiting_.empty()) {
      next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next->settled) next.reset();
    }
    if (!next) --taken_;
  }
  refuse(superseded, Refusal::Superseded);
  if (!next) return;
  try {
    seat = std::make_shared<Seat>(shared_from_this());
  } catch (const std::exception&) {
    {
      std::lock_guard lock(mutex_);
      --taken_;
    }
    if (next->settle()) next->call.refuse(Refusal::Busy);
    return;
  }
  start(std::move(seat), std::move(next));
}

void SearchSeats::give_up(const std::shared_ptr<Pending>& pending) {
  if (!pending->settle()) return;
  {
    std::lock_guard lock(mutex_);
    std::erase(waiting_, pending);  // a seated one gives its seat back when its worker comes
  }
  refuse({pending}, Refusal::Busy);
}

void SearchSeats::forget_locked(const std::shared_ptr<Pending>& pending) { std::erase(starting_, pending); }

// Settles the calls a newer one of their turn has taken the place of, before
// they got under way; those waiting leave the queue at once.
SearchSeats::Calls SearchSeats::drop_superseded_locked() {
  Calls out;
  auto typed_past = [&](const std::shared_ptr<Pending>& p) {
    if (!p->settled && p->superseded() && p->settle()) out.push_back(p);
    return p->settled.load();
  };
  std::erase_if(waiting_, typed_past);
  std::for_each(starting_.begin(), starting_.end(), typed_past);
  return out;
}

void SearchSeats::refuse(const Calls& calls, Refusal why) {
  for (const auto& pending : calls) pending->call.refuse(why);
}

}  // namespace kv::commands
