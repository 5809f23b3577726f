#include "json/strict.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

json parse_strict(std::string_view text, StrictLimits limits) {
  if (text.size() > limits.max_bytes)
    throw std::runtime_error("JSON demasiado grande (" + std::to_string(text.size()) + " bytes)");
  std::vector<std::set<std::string>> seen;  // keys of each open object
  std::size_t depth = 0;
  auto guard = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (++depth > limits.max_depth)
          throw std::runtime_error("JSON anidado a más de " + std::to_string(limits.max_depth) + " niveles");
        if (event == json::parse_event_t::object_start) seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        --depth;
        seen.pop_back();
        break;
      case json::parse_event_t::array_end:
        --depth;
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second) throw std::runtime_error("clave duplicada `" + key + "`");
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), guard);
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace kv
