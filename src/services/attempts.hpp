#pragma once
// Writes a person repeats after an error (a sale, a payment on account, a
// settlement, a void, a drawer close) carry the key of their attempt: the
// screen makes one per attempt and sends it again when the cashier retries.
// A write whose key is already stored answers what the first one answered and
// records nothing new, so a commit whose answer was lost can be repeated
// safely (pos.write_attempts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

// A key as the screens make it: a UUID in its text form, any letter case.
bool is_attempt_key(std::string_view key);

// The write's first statement: claims the key for this transaction, waiting
// for another one that holds it until that one ends. Answers nothing when
// the claim is ours (the write goes on), or the answer the key's first write
// stored. A key stored by another command is a fault of the screen.
Result<std::optional<json>> claim_attempt(pqxx::transaction_base& tx, std::int64_t org_id, const std::string& key,
                                          std::string_view command);

// Stores the write's answer under its claimed key, in the write's transaction.
void store_attempt_answer(pqxx::transaction_base& tx, std::int64_t org_id, const std::string& key,
                          const json& answer);

// The answer to a keyed write whose commit is in doubt: nobody knows whether
// it was stored, and repeating it with the same key is safe. Other outcomes
// pass unchanged.
Result<json> answer_doubt_of_keyed_write(Result<json> outcome, std::string_view locale);

}  // namespace kv
