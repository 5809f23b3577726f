/*
 * Parses JSON from outside with nlohmann's callback parser. Text over max_bytes is refused before
 * parsing; nesting past max_depth and a key repeated within one object are refused while parsing.
 * writes_as_json checks that every text in a value is well-formed UTF-8 before it is written. The
 * reserved helpers build containers with room already made.
 */
#include "json/strict.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/syntax_error.hpp"

namespace kv {

json parse_strict(std::string_view text, StrictLimits limits) {
  if (text.size() > limits.max_bytes)
    throw std::runtime_error("JSON demasiado grande (" + std::to_string(text.size()) + " bytes)");
  // One key set per open object, pushed at its start and popped at its end, so the same key in a
  // nested object does not clash with its parent's keys.
  std::vector<std::set<std::string>> seen;  // keys of each open object
  std::size_t depth = 0;
  auto guard = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Objects and arrays share one depth count; with the default of 32, the 33rd open bracket
        // throws. The runtime_error is not a json::exception, so it passes through the catches
        // below unchanged.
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
        // At a key event, parsed holds the key as a JSON string.
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second) throw std::runtime_error("clave duplicada `" + key + "`");
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    // Returning true keeps every value, so the callback only watches and throws; it never prunes.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), guard);
  } catch (const json::parse_error& e) {
    // A syntax error keeps its byte position for JsonSyntaxError; other library errors become
    // runtime_error with the same text.
    throw JsonSyntaxError(e.what(), e.byte);
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

namespace {

// Well-formed UTF-8 as the writer accepts it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool well_formed_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowing the second byte refuses bad forms. E0 needs A0 to BF, which excludes overlong
    // forms, and ED needs 80 to 9F, which excludes surrogates. F0 needs 90 to BF, and F4 needs 80
    // to 8F, which excludes anything past U+10FFFF. Lead bytes C0, C1 and F5 and above are refused
    // outright.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off at the end
    // answers false. For example, C3 A9 passes, while ED A0 80, a surrogate, fails on its second
    // byte.
    if (i + len > n || byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool writes_as_json(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return well_formed_utf8(value.get_ref<const json::string_t&>());
    case json::value_t::array:
      for (const auto& item : value)
        if (!writes_as_json(item)) return false;
      return true;
    case json::value_t::object:
      for (const auto& [key, member] : value.get_ref<const json::object_t&>())
        if (!well_formed_utf8(key) || !writes_as_json(member)) return false;
      return true;
    // Numbers, booleans and null hold no text and always pass.
    default:
      return true;
  }
}

json reserved_object(std::size_t size) {
  json out = json::object();
  // ordered_json's object type is a vector-backed map, so it can reserve room like the array.
  out.get_ref<json::object_t&>().reserve(size);
  return out;
}

json reserved_array(std::size_t size) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(size);
  return out;
}

}  // namespace kv
