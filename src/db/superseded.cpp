#include "db/superseded.hpp"

#include <libpq-fe.h>

#include <array>

#include "log/log.hpp"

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
  if (older) older->cancel_locked();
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

// Sent while the lock is held, so the call cannot meanwhile finish and hand
// its connection to another: the server gets the request before the
// connection can leave this call. A connection between two statements
// ignores it.
void SearchTurn::cancel_locked() {
  superseded_ = true;
  if (!cancel_) return;
  std::array<char, 256> error{};
  if (!PQcancel(static_cast<PGcancel*>(cancel_.get()), error.data(), static_cast<int>(error.size())))
    log::warn("Kestrova::db", "no se pudo cancelar una búsqueda ya superada: {}", error.data());
  cancel_.reset();
}

SearchTurn::Running::Running(const std::shared_ptr<SearchTurn>& turn, Connection& conn) : turn_(turn) {
  if (!turn_) return;
  std::lock_guard lock(turn_->turns_.mutex_);
  if (turn_->superseded_) {
    admitted_ = false;
    return;
  }
  PGconn* raw = conn.raw();
  if (raw) turn_->cancel_ = std::shared_ptr<void>(PQgetCancel(raw), [](void* c) { PQfreeCancel(static_cast<PGcancel*>(c)); });
}

SearchTurn::Running::~Running() {
  if (!turn_) return;
  std::lock_guard lock(turn_->turns_.mutex_);
  turn_->cancel_.reset();
}

}  // namespace kv::db
