#pragma once
// What parse_strict throws for a text that is not JSON: its message, and
// where the parser stopped, so a caller can name the place without quoting
// the text (config.json holds passwords).
#include <cstddef>
#include <stdexcept>
#include <string>

namespace kv {

class JsonSyntaxError : public std::runtime_error {
 public:
  JsonSyntaxError(const std::string& what, std::size_t at_byte) : std::runtime_error(what), byte(at_byte) {}
  // 1-based; past the end when the text ends too soon.
  std::size_t byte;
};

}  // namespace kv
