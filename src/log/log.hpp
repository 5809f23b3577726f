#pragma once
// The application log: "HH:MM:SS [LEVEL] message\n" in UTC, Info and above,
// one file for the whole process. Records carry the writing module as target,
// which the line does not show. Without a file nothing is logged at all.
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace kv::log {

enum class Level { Info, Warn, Error };

// Opens the file for appending; on failure logging is switched off.
// Returns whether the log is on.
bool install(const std::filesystem::path& file);
void uninstall();

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace kv::log
