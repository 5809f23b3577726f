#pragma once
// Argon2id password hashes in PHC string form. Each call costs 64 MiB and four
// passes: callers on the run time use its blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kv {

Result<std::string> hash_password(std::string_view password);
// False for no hash or a malformed one, after the same work as a real check.
bool verify_password(std::string_view password, const std::optional<std::string>& stored);
// How many hashes verify_password has computed in this process (a login must
// cost one whether or not its account exists).
std::uint64_t password_verifications();

}  // namespace kv
