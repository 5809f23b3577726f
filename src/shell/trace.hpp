#pragma once
// Diagnostic switch for the window tests: with KV_SHELL_TRACE=<file>, every
// command the page invokes appends one line: "<command> ok <result…>" or
// "<command> error <text>". Results are cut to 200 bytes. The page's console
// is then copied to standard output as well. Off by default.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kv::shell {

class Trace {
 public:
  static Trace from_environment();
  bool on() const { return file_.has_value(); }
  void command(std::string_view name, bool ok, std::string_view detail) const;

 private:
  std::optional<std::filesystem::path> file_;
};

}  // namespace kv::shell
