/*
 * Appends one line per command call to the file named by KV_SHELL_TRACE; when the variable is
 * unset or empty, every call returns at once.
 */
#include "shell/trace.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "error/app_error.hpp"

namespace kv::shell {

Trace Trace::from_environment() {
  Trace trace;
  if (const char* file = std::getenv("KV_SHELL_TRACE"); file && *file) trace.file_ = file;
  return trace;
}

void Trace::command(std::string_view name, bool ok, std::string_view detail) const {
  if (!file_) return;
  std::ofstream out(*file_, std::ios::app | std::ios::binary);
  std::string line = std::string(name) + (ok ? " ok " : " error ") + cut_utf8(detail, 200);
  // Newlines in the cut detail become spaces, so each record stays on one line.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  out << line << '\n';
}

}  // namespace kv::shell
