/*
 * Makes and checks Argon2id password hashes in the PHC string form, with a random salt from
 * libsodium and the argon2 library doing the work. The cost starts at kPasswordCost and
 * use_password_cost can change it; each new hash reads the cost once, and password_hash_prefix
 * builds the same header from the current values. verify_password checks the stored form's shape
 * before trusting its type. A stored form it cannot use is checked against a hash of a random
 * secret made on first need, so both paths cost one hash. Both paths add to a counter that
 * password_verifications reads.
 */
#include "services/password.hpp"

#include <argon2.h>
#include <sodium.h>

#include <atomic>
#include <vector>

namespace kv {
namespace {

std::atomic<std::uint32_t> passes{kPasswordCost.passes};
std::atomic<std::uint32_t> memory_kib{kPasswordCost.memory_kib};
constexpr uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Accepts the standard base64 alphabet without '=' padding. It refuses an empty string and any
// length of 4n+1, which no byte count encodes to: 43 characters (32 bytes) pass, 5 do not.
bool is_b64(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  return !s.empty() && s.size() % 4 != 1;
}

// Splits "$id[$v=..]$params$salt$hash"; checks what the library leaves to us
// (identifier alphabet, output length 10–64 bytes).
std::optional<argon2_type> stored_type(std::string_view stored) {
  if (stored.empty() || stored.front() != '$') return std::nullopt;
  // Fields after the leading '$': with a version, "$argon2id$v=19$m=…$salt$hash" gives 5 parts,
  // and without one it gives 4.
  std::vector<std::string_view> parts;
  std::size_t pos = 1;
  while (true) {
    std::size_t next = stored.find('$', pos);
    parts.push_back(stored.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (parts.size() < 4 || parts.size() > 5) return std::nullopt;
  std::string_view id = parts.front();
  if (id.empty() || id.size() > 32) return std::nullopt;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  std::string_view salt = parts[parts.size() - 2], hash = parts.back();
  if (!is_b64(salt) || !is_b64(hash)) return std::nullopt;
  // Approximate decoded byte count: 43 characters × 3 / 4 = 32 bytes.
  std::size_t hash_len = hash.size() * 3 / 4;
  if (hash_len < 10 || hash_len > 64) return std::nullopt;
  if (id == "argon2id") return Argon2_id;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

void use_password_cost(PasswordCost cost) {
  passes = cost.passes;
  memory_kib = cost.memory_kib;
}

std::string password_hash_prefix() {
  return "$argon2id$v=19$m=" + std::to_string(memory_kib.load()) + ",t=" + std::to_string(passes.load()) + ",p=" +
         std::to_string(kLanes) + "$";
}

Result<std::string> hash_password(std::string_view password) {
  unsigned char salt[kSaltBytes];
  randombytes_buf(salt, sizeof salt);
  // Read once, so the buffer size and the hash agree even if use_password_cost runs meanwhile.
  const std::uint32_t t_cost = passes, m_cost = memory_kib;
  std::size_t len = argon2_encodedlen(t_cost, m_cost, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(t_cost, m_cost, kLanes, password.data(), password.size(), salt, sizeof salt,
                                 kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(AppError::internal(std::string("argon2: ") + argon2_error_message(rc)));
  // The library writes a NUL-terminated string no longer than argon2_encodedlen's estimate; this
  // trims the unused tail.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

namespace {
// Only a tally, so relaxed ordering is enough.
std::atomic<std::uint64_t> verifications{0};

const std::string& unmatchable_hash() {
  // A real hash of a random secret nobody knows, made once.
  static const std::string hash = [] {
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    auto made = hash_password(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
    return made ? *made : std::string();
  }();
  return hash;
}
}  // namespace

bool verify_password(std::string_view password, const std::optional<std::string>& stored) {
  auto type = stored ? stored_type(*stored) : std::nullopt;
  if (!type) {
    // No usable hash costs the same work as a wrong password, so the time a
    // login takes does not tell which accounts exist or have a password.
    const std::string& stand_in = unmatchable_hash();
    // Counted too, so password_verifications grows by one per login whether the account exists or
    // not.
    verifications.fetch_add(1, std::memory_order_relaxed);
    (void)argon2_verify(stand_in.c_str(), password.data(), password.size(), Argon2_id);
    return false;
  }
  verifications.fetch_add(1, std::memory_order_relaxed);
  // The library re-reads algorithm, version, parameters, salt and length from
  // the stored form and compares in constant time.
  return argon2_verify(stored->c_str(), password.data(), password.size(), *type) == ARGON2_OK;
}

std::uint64_t password_verifications() { return verifications.load(std::memory_order_relaxed); }

}  // namespace kv
