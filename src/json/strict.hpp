#pragma once
// The back end's JSON type and its small helpers. JSON as it comes from
// outside (the page, config.json): a key given twice is refused, and nesting
// deeper than a small limit is refused while parsing, before a deep tree can
// exhaust the stack when copied or written.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv {

using json = nlohmann::ordered_json;

struct StrictLimits {
  std::size_t max_depth = 32;
  std::size_t max_bytes = 4 * 1024 * 1024;
};

// Throws std::runtime_error with a message naming the fault (and, for syntax
// errors, the position) when the text is not acceptable.
json parse_strict(std::string_view text, StrictLimits limits = {});

// True when `value` can be written without error: every text in it, keys
// included, is well-formed UTF-8. Walks the value without writing it.
bool writes_as_json(const json& value);

// An empty object or array with room for `size` members, so a row built
// member by member is allocated once.
json reserved_object(std::size_t size);
json reserved_array(std::size_t size);

// The value, or JSON null when there is none.
template <class T>
json json_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace kv
