#pragma once
// PostgreSQL writes a timestamptz as text in the session's time zone
// ("2025-02-28 22:30:59.123456-04"); this turns it back into an instant.
#include <chrono>
#include <optional>
#include <string_view>

namespace kv::db {

// Fractions of a second are dropped; anything unreadable gives nothing.
std::optional<std::chrono::sys_seconds> parse_timestamptz(std::string_view text);

}  // namespace kv::db
