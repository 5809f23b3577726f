#pragma once
// A commit whose answer is lost, made for real on the test cluster: every
// commit waits, once written, for a standby that never comes; the backend
// that waits is then ended (the server warns that the transaction committed
// locally), so the commit is made and its answer lost.
#include <string>
#include <string_view>

#include "json/strict.hpp"
#include "support/commands.hpp"
#include "support/load.hpp"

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

// The load shop, its data fresh, its cashier signed in as its owner with
// every right under `name`, checked against the membership as a login
// leaves the session.
LoadShop owners_shop(const std::string& name);

// A made-up attempt key, as the screens make them: `prefix` is a UUID's
// first 24 characters ("7b0c4f3e-2a1d-4c5e-9f00-").
std::string attempt_key(std::string_view prefix, int n);

}  // namespace kv::test
