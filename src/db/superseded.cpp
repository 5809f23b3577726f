#include "db/superseded.hpp"

namespace kv::db {

SearchTurns& search_turns() {
  static SearchTurns turns;
  return turns;
}

std::shared_ptr<SearchTurn> SearchTurns::next(const std::string& search) {
  auto turn = std::make_shared<SearchTurn>(*this);
  std::shared_ptr<SearchTurn> older;  // let go once the lock is (its end takes it)
  std::lock_guard lock(mutex_);
  auto& slot = current_[search];
  older = slot.lock();
  if (older) older->supersede_locked();
  slot = turn;
  return turn;
}

SearchTurn::~SearchTurn() {
  std::lock_guard lock(turns_.mutex_);
  // Forget searches nobody runs now, so the map holds only live ones.
  std::erase_if(turns_.current_, [](const auto& entry) { return entry.second.expired(); });
}

bool SearchTurn::superseded() const {
  std::lock_guard lock(turns_.mutex_);
  return superseded_;
}

// Under the lock the older call still holds its connection, so the request
// is for its own statement; sending it only hands it over (the wait for the
// server is the request's own thread's). A connection between two
// statements ignores it.
void SearchTurn::supersede_locked() {
  superseded_ = true;
  if (running_on_) running_on_->cancel_statement();
  running_on_ = nullptr;
}

SearchTurn::Running::Running(const std::shared_ptr<SearchTurn>& turn, PooledConnection& conn) : turn_(turn) {
  if (!turn_) return;
  std::lock_guard lock(turn_->turns_.mutex_);
  if (turn_->superseded_) {
    admitted_ = false;
    return;
  }
  turn_->running_on_ = &conn;
}

SearchTurn::Running::~Running() {
  if (!turn_) return;
  std::lock_guard lock(turn_->turns_.mutex_);
  turn_->running_on_ = nullptr;
}

}  // namespace kv::db
