#include "services/attempts.hpp"

#include <cctype>

#include "i18n/catalogues.hpp"
#include "log/log.hpp"

namespace kv {
namespace {

// Waits for a transaction that holds the same key: it commits (no row
// here, its answer is read next) or rolls back (the key is ours).
constexpr const char* kClaimAttempt =
    "INSERT INTO pos.write_attempts (organization_id, attempt_key, command) VALUES ($1, $2::uuid, $3)\n"
    "ON CONFLICT DO NOTHING RETURNING true";
constexpr const char* kStoredAttempt =
    "SELECT command, answer FROM pos.write_attempts WHERE organization_id = $1 AND attempt_key = $2::uuid";
constexpr const char* kStoreAnswer =
    "UPDATE pos.write_attempts SET answer = $3::jsonb WHERE organization_id = $1 AND attempt_key = $2::uuid";

}  // namespace

bool is_attempt_key(std::string_view key) {
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? key[i] != '-' : !std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

Result<std::optional<json>> claim_attempt(pqxx::transaction_base& tx, std::int64_t org_id, const std::string& key,
                                          std::string_view command) {
  if (!tx.exec_params(kClaimAttempt, org_id, key, std::string(command)).empty()) return std::optional<json>{};
  auto stored = tx.exec_params(kStoredAttempt, org_id, key);
  if (stored.empty() || stored[0]["answer"].is_null())
    return std::unexpected(AppError::internal("la clave de intento " + key + " no tiene respuesta guardada"));
  if (stored[0]["command"].as<std::string>() != command)
    return std::unexpected(AppError::internal("la clave de intento " + key + " es de " +
                                              stored[0]["command"].as<std::string>()));
  return std::optional<json>{json::parse(stored[0]["answer"].c_str())};
}

void store_attempt_answer(pqxx::transaction_base& tx, std::int64_t org_id, const std::string& key,
                          const json& answer) {
  tx.exec_params0(kStoreAnswer, org_id, key, answer.dump());
}

Result<json> answer_doubt_of_keyed_write(Result<json> outcome, std::string_view locale) {
  if (outcome || !outcome.error().is(DbKind::CommitInDoubt)) return outcome;
  log::error("Kestrova::error", "confirmación en duda: {}", outcome.error().full_text());
  take_db_trouble();
  return std::unexpected(i18n::user_error(locale, "common.commit_in_doubt_repeat"));
}

}  // namespace kv
