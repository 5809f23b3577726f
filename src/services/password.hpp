#pragma once
// Argon2id password hashes in PHC string form. Each call costs 64 MiB and four
// passes: callers on the run time use its blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kv {

Result<std::string> hash_password(std::string_view password);
bool verify_password(std::string_view password, const std::optional<std::string>& stored);

}  // namespace kv
