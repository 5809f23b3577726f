#pragma once
// A commit whose answer is lost, made for real on the test cluster: every
// commit waits, once written, for a standby that never comes; the backend
// that waits is then ended (the server warns that the transaction committed
// locally), so the commit is made and its answer lost.
#include <string_view>

#include "json/strict.hpp"
#include "support/commands.hpp"

namespace kv::test {

class CommitAnswersLost {
 public:
  CommitAnswersLost();
  ~CommitAnswersLost();
  CommitAnswersLost(const CommitAnswersLost&) = delete;
  CommitAnswersLost& operator=(const CommitAnswersLost&) = delete;

  // Sends the command and answers what it answered once its commit's
  // answer was lost.
  Outcome send(std::string_view name, json args, Keys keys = Keys::Fresh);
};

}  // namespace kv::test
