#include "services/attempts.hpp"

#include <sodium.h>

#include <array>
#include <cctype>
#include <vector>

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "log/log.hpp"
#include "state/crypto.hpp"

namespace kv {
namespace {

// Waits for a transaction that holds the same key: it commits (no row
// here, the stored one is read next) or rolls back (the key is ours). A key
// names one attempt whatever the business: another business's row conflicts
// too, unseen.
constexpr const char* kClaimAttempt =
    "INSERT INTO pos.write_attempts (organization_id, user_id, attempt_key, command, request_digest, facts,\n"
    "                                plain_digest, secrets_key)\n"
    "VALUES ($1, $2, $3::uuid, $4, decode($5, 'hex'), $6::json, decode($7, 'hex'), decode($8, 'hex'))\n"
    "ON CONFLICT DO NOTHING RETURNING true";
// Row security hides another business's row: none found is someone else's.
// A differing request whose secrets were hashed under another business key
// than today's (a restore brings the keys' rows back, not the business key;
// keys kept before requests were read as they are now read as hashed under
// none) cannot be told from the same one: uncompared, unless what is not
// secret differs.
constexpr const char* kStoredAttempt =
    "SELECT organization_id, user_id, command, request_digest = decode($2, 'hex') AS same_request, answer, facts,\n"
    "       created_at,\n"
    "       coalesce(coalesce(secrets_key <> decode($4, 'hex'), secrets_key IS NOT NULL)\n"
    "                AND (plain_digest IS NULL OR plain_digest = decode($3, 'hex')), false) AS uncompared\n"
    "FROM pos.write_attempts WHERE attempt_key = $1::uuid";
// Only the business's own, and only once answered (committed with its write).
constexpr const char* kBusinessAttempt =
    "SELECT command, answer, facts, created_at FROM pos.write_attempts\n"
    "WHERE attempt_key = $1::uuid AND organization_id = $2 AND answer IS NOT NULL";
constexpr const char* kStoreAnswer = "UPDATE pos.write_attempts SET answer = $2::json WHERE attempt_key = $1::uuid";
constexpr const char* kForgetOldAttempts =
    "DELETE FROM pos.write_attempts WHERE created_at < now() - make_interval(days => $1)";

// The business's key for the hash of secrets: made once, by the first
// write that needs it, from the system's secure generator. Two tills making
// it at once: the second waits for the first and reads what it made.
constexpr const char* kMakeBusinessKey =
    "INSERT INTO core.business_keys (organization_id, request_key) VALUES ($1, decode($2, 'hex'))\n"
    "ON CONFLICT (organization_id) DO NOTHING RETURNING encode(request_key, 'hex')";
constexpr const char* kBusinessKey =
    "SELECT encode(request_key, 'hex') FROM core.business_keys WHERE organization_id = $1";

std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  std::size_t length = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr);
  out.resize(length);
  return out;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

std::vector<unsigned char> business_key(pqxx::transaction_base& tx, std::int64_t org_id) {
  crypto_init();
  std::array<unsigned char, crypto_generichash_KEYBYTES> fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  auto made = db::exec_prepared(tx, "business_key_make", kMakeBusinessKey, org_id, to_hex(fresh.data(), fresh.size()));
  sodium_memzero(fresh.data(), fresh.size());
  if (!made.empty()) return from_hex(made[0][0].as<std::string>());
  return from_hex(db::exec_prepared(tx, "business_key", kBusinessKey, org_id).at(0)[0].as<std::string>());
}

// Each secret by its keyed hash (BLAKE2b under the business's key), in hex,
// and which key hashed them (its SHA-256, in hex; none without secrets).
struct HashedSecrets {
  json hashes = json::object();
  std::optional<std::string> key_print;
};

HashedSecrets hashed_secrets(pqxx::transaction_base& tx, std::int64_t org_id, const json& secrets) {
  HashedSecrets out;
  std::vector<unsigned char> key;
  for (const auto& [pointer, value] : secrets.items()) {
    if (value.is_null()) continue;
    if (key.empty()) key = business_key(tx, org_id);
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::array<unsigned char, crypto_generichash_BYTES> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key.data(), key.size());
    out.hashes[pointer] = to_hex(hash.data(), hash.size());
  }
  if (!key.empty()) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> print{};
    crypto_hash_sha256(print.data(), key.data(), key.size());
    out.key_print = to_hex(print.data(), print.size());
  }
  sodium_memzero(key.data(), key.size());
  return out;
}

// SHA-256 of the command and its canonical request, in hex.
std::string request_digest(std::string_view command, const json& request) {
  crypto_init();
  const std::string text =
      std::string(command) + '\n' + request.dump(-1, ' ', false, json::error_handler_t::replace);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return hex.data();
}

std::optional<std::string> facts_text(const json& facts) {
  if (facts.is_null()) return std::nullopt;
  return facts.dump();
}

// The value at a JSON pointer of the facts, or null.
json named_in(const json& facts, std::string_view pointer) {
  if (pointer.empty() || !facts.is_object()) return nullptr;
  try {
    const json::json_pointer at{std::string(pointer)};
    return facts.contains(at) ? facts.at(at) : json(nullptr);
  } catch (const json::exception&) {
    return nullptr;
  }
}

json json_of(const pqxx::field& field) { return field.is_null() ? json(nullptr) : json::parse(field.c_str()); }

}  // namespace

bool is_attempt_key(std::string_view key) {
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? key[i] != '-' : !std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

Result<std::optional<json>> claim_attempt(pqxx::transaction_base& tx, const AttemptOwner& owner,
                                          const AttemptKey& key, std::string_view command,
                                          const KeyedRequest& keyed, std::string_view locale) {
  // A request with secrets is compared with their keyed hashes beside it;
  // what is not secret is kept apart too (the secrets by where they sit), for
  // when the hashes can no longer be compared.
  const HashedSecrets hashed = hashed_secrets(tx, owner.org_id, keyed.secrets);
  const bool with_secrets = !hashed.hashes.empty();
  const std::string digest = request_digest(
      command, with_secrets ? json{{"request", keyed.request}, {"secrets", hashed.hashes}} : keyed.request);
  std::optional<std::string> plain;
  if (with_secrets) {
    json where = json::array();
    for (const auto& [pointer, _] : hashed.hashes.items()) where.push_back(pointer);
    plain = request_digest(command, json{{"request", keyed.request}, {"secrets", where}});
  }
  if (!db::exec_prepared(tx, "attempt_claim", kClaimAttempt, owner.org_id, owner.user_id, key.text,
                         std::string(command), digest, facts_text(keyed.facts), plain, hashed.key_print)
           .empty())
    return std::optional<json>{};
  auto stored = tx.exec_params(kStoredAttempt, key.text, digest, plain, hashed.key_print);
  if (stored.empty() || stored[0]["organization_id"].as<std::int64_t>() != owner.org_id ||
      stored[0]["user_id"].as<std::int64_t>() != owner.user_id)
    return std::unexpected(i18n::user_error(locale, "validation.attempt_key_foreign"));
  if (stored[0]["command"].as<std::string>() != command)
    return std::unexpected(i18n::user_error(locale, "validation.attempt_key_other_command"));
  if (stored[0]["answer"].is_null())
    return std::unexpected(AppError::internal("la clave de intento " + key.text + " no tiene respuesta guardada"));
  RecordedAttempt recorded{owner.org_id, json_of(stored[0]["answer"]), json_of(stored[0]["facts"]),
                           db::local_time_text(stored[0]["created_at"])};
  if (!stored[0]["same_request"].as<bool>()) {
    // Never "not made" for what may be the very change that was stored.
    const char* said = !stored[0]["uncompared"].as<bool>() ? "common.attempt_not_saved"
                       : with_secrets                       ? "common.attempt_uncompared_secret"
                                                            : "common.attempt_uncompared";
    const std::string what = recorded_sentence(tx, command, recorded, keyed.words, keyed.named, locale);
    return std::unexpected(
        AppError::user(i18n::t_with(locale, said, {{"recorded", what}})).as_refusal(Refusal::Recorded));
  }
  return std::optional<json>{std::move(recorded.answer)};
}

std::string recorded_clock(const RecordedAttempt& recorded) {
  const std::string& when = recorded.when;
  return when.size() >= 5 ? when.substr(when.size() - 5) : when;
}

std::string recorded_sentence(pqxx::transaction_base& tx, std::string_view command, const RecordedAttempt& recorded,
                              const RecordedWords& words, std::string_view named, std::string_view locale) {
  const std::string day = recorded.when.substr(0, recorded.when.find(' '));
  if (words)
    return i18n::t_with(locale, "common.attempt_words_at",
                        {{"words", words(tx, recorded, locale)}, {"day", day}, {"at", recorded_clock(recorded)}});
  std::string what = i18n::t(locale, "common.attempt_what." + std::string(command));
  if (const json name = named_in(recorded.facts, named); name.is_string() && !name.get_ref<const std::string&>().empty())
    what = i18n::t_with(locale, "common.attempt_named", {{"what", what}, {"name", name.get<std::string>()}});
  return i18n::t_with(locale, "common.attempt_recorded_at", {{"what", what}, {"day", day}, {"at", recorded_clock(recorded)}});
}

std::optional<StoredAttempt> find_attempt(pqxx::transaction_base& tx, std::int64_t org_id, const AttemptKey& key) {
  auto row = tx.exec_params(kBusinessAttempt, key.text, org_id);
  if (row.empty()) return std::nullopt;
  return StoredAttempt{row[0]["command"].as<std::string>(),
                       RecordedAttempt{org_id, json_of(row[0]["answer"]), json_of(row[0]["facts"]),
                                       db::local_time_text(row[0]["created_at"])}};
}

void store_attempt_answer(pqxx::transaction_base& tx, const AttemptKey& key, const json& answer) {
  db::exec_prepared(tx, "attempt_answer", kStoreAnswer, key.text, answer.dump());
}

std::int64_t forget_old_attempts(pqxx::transaction_base& tx) {
  return static_cast<std::int64_t>(tx.exec_params0(kForgetOldAttempts, kAttemptKeptDays).affected_rows());
}

Result<json> answer_doubt_of_keyed_write(Result<json> outcome, std::string_view locale) {
  if (outcome || !outcome.error().is(DbKind::CommitInDoubt)) return outcome;
  log::error("Kestrova::error", "confirmación en duda: {}", outcome.error().full_text());
  take_db_trouble();
  return std::unexpected(i18n::user_error(locale, "common.commit_in_doubt_repeat"));
}

}  // namespace kv
