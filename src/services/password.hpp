#pragma once
// Argon2id password hashes in PHC string form. Each call costs 64 MiB and four
// passes (PHP's own parameters, which the stored hashes share with it):
// callers on the run time use its blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kv {

struct PasswordCost {
  std::uint32_t passes;
  std::uint32_t memory_kib;
};
inline constexpr PasswordCost kPasswordCost{4, 65536};
// Test programs sign in thousands of times and judge no hash's strength:
// they make lighter hashes, set before their first. The program never does.
void use_password_cost(PasswordCost cost);
// How every hash made now starts: "$argon2id$v=19$m=…,t=…,p=1$".
std::string password_hash_prefix();

Result<std::string> hash_password(std::string_view password);
// False for no hash or a malformed one, after the same work as a real check.
bool verify_password(std::string_view password, const std::optional<std::string>& stored);
// How many hashes verify_password has computed in this process (a login must
// cost one whether or not its account exists).
std::uint64_t password_verifications();

}  // namespace kv
