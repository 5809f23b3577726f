#pragma once
// Writes a person repeats after an error (a sale, a payment on account, a
// settlement, a void, a drawer close) carry the key of their attempt: the
// screen keeps one per thing being recorded and sends it again when the
// cashier retries. A key belongs to the business and the user who first sent
// it and keeps a digest of that request (pos.write_attempts): the same
// request again answers what the first one answered and records nothing new,
// so a commit whose answer was lost can be repeated safely; a different
// request under the key is refused with what was recorded; anyone else's use
// of it is refused without the answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

// A key as the screens make it: a UUID in its text form, any letter case.
bool is_attempt_key(std::string_view key);

// A key that passed is_attempt_key (the argument reader refuses others).
struct AttemptKey {
  std::string text;
};


// Whose the key is.
struct AttemptOwner {
  std::int64_t org_id = 0;
  std::int64_t user_id = 0;
};

// What a stored key recorded: the first write's answer and the facts it kept
// (the request as its key compares it).
struct RecordedAttempt {
  std::int64_t org_id = 0;
  json answer;
  json facts;
  std::string when;  // local time it was recorded, "%d/%m/%Y %H:%M"
};

// The words of a repeat that differs: what the key recorded, in `locale`
// ("Esta venta ya quedó registrada como #00012: …").
using RecordedWords =
    std::function<std::string(pqxx::transaction_base& tx, const RecordedAttempt& recorded, std::string_view locale)>;

// A keyed write as its key keeps it: the request in a canonical form (the
// values the command reads, in a fixed order; only its digest is stored),
// the few facts its words need besides the answer, its secrets apart (by
// JSON pointer; a password), and its words (none: the common words,
// "already recorded at …", naming the record by its name at `named`).
//
// A secret takes part in the digest by its keyed hash under the business's
// own key (core.business_keys, made once by the first write that needs it,
// never shown), so a different password under a kept key is a different
// request, and what is kept of it cannot be tried against guesses without
// that key. Secrets are never part of the facts. The key's row remembers
// which business key hashed them: after a restore (which brings back the
// keys' rows but not the business key) a repeat whose secrets can no longer
// be compared is told what was recorded and when, never that it was not made.
struct KeyedRequest {
  json request;
  json facts = nullptr;
  json secrets = json::object();
  RecordedWords words;
  std::string named = {};
};

// The write's first statement: claims the key for this transaction, waiting
// for another one that holds it until that one ends. Answers nothing when
// the claim is ours (the write goes on), the stored answer to the same
// request of the same owner, or a user error: the key is someone else's, of
// another command, or recorded a different request (its words, and that
// what was just sent was not saved; refusal "recorded").
Result<std::optional<json>> claim_attempt(pqxx::transaction_base& tx, const AttemptOwner& owner,
                                          const AttemptKey& key, std::string_view command,
                                          const KeyedRequest& keyed, std::string_view locale);

// The words of what a key recorded, with the day and hour: the command's own
// (`words`), or the common ones naming what it was, as its screen names it,
// and which record (its name at the pointer `named` of the facts).
std::string recorded_sentence(pqxx::transaction_base& tx, std::string_view command, const RecordedAttempt& recorded,
                              const RecordedWords& words, std::string_view named, std::string_view locale);

// "20:14", the hour of a recorded key's local time.
std::string recorded_clock(const RecordedAttempt& recorded);

// A stored key of the business `org_id`, whoever of it sent it, and the
// command it recorded; none for a key unknown, not committed, or another
// business's.
struct StoredAttempt {
  std::string command;
  RecordedAttempt recorded;
};
std::optional<StoredAttempt> find_attempt(pqxx::transaction_base& tx, std::int64_t org_id, const AttemptKey& key);

// Stores the write's answer under its claimed key, in the write's transaction.
void store_attempt_answer(pqxx::transaction_base& tx, const AttemptKey& key, const json& answer);

// How long an answered key is kept: any repeat after a lost answer comes
// long before, and older keys only weigh on every backup.
inline constexpr int kAttemptKeptDays = 7;

// Removes the keys older than kAttemptKeptDays, of every business (the
// caller's connection is the platform's); answers how many.
std::int64_t forget_old_attempts(pqxx::transaction_base& tx);

// The answer to a keyed write whose commit is in doubt: nobody knows whether
// it was stored, and repeating it with the same key is safe. Other outcomes
// pass unchanged.
Result<json> answer_doubt_of_keyed_write(Result<json> outcome, std::string_view locale);

}  // namespace kv
