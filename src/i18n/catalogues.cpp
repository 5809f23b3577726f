/*
 * Loads the Spanish and English catalogues, which are embedded in the program, into parsed JSON
 * trees once, on first use, and answers dotted-key lookups from them. t looks in the requested
 * language, then in Spanish, and otherwise answers the key itself; t_with fills ":name"
 * placeholders in that text; the AppError helpers wrap the results as user errors. A catalogue
 * that is missing or fails to parse stops the program at its first use.
 */
#include "i18n/catalogues.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

#include "assets/embedded.hpp"

namespace kv::i18n {
namespace {

using Trees = std::map<std::string, json, std::less<>>;

json parse_catalogue(std::string_view name) {
  // The file must be named exactly "<name>.json". A parse failure breaks out of the loop, so a
  // broken catalogue and a missing one both reach the abort.
  for (const auto& file : embedded::catalogues()) {
    if (file.path == std::string(name) + ".json") {
      try {
        return json::parse(embedded::as_text(file));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  // The catalogues are part of the program: a broken one is a build fault.
  std::fprintf(stderr, "lang/%.*s.json inválido\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

const Trees& trees() {
  // Both catalogues are parsed together, once, in a thread-safe local static initializer, so the
  // first lookup of any kind pays for both.
  static const Trees loaded = [] {
    Trees t;
    t.emplace("es", parse_catalogue("es"));
    t.emplace("en", parse_catalogue("en"));
    return t;
  }();
  return loaded;
}

std::optional<std::string> catalog_lookup(std::string_view lang, std::string_view key) {
  const json* tree = catalogue(lang);
  if (!tree) return std::nullopt;
  const json* v = lookup_path(*tree, key);
  // A key naming an object or a number, such as "validation", counts as absent, so t falls back as
  // for a missing key.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

const json* catalogue(std::string_view lang) {
  const auto& all = trees();
  // The map's transparent comparator lets find take the string_view without building a string.
  auto it = all.find(lang);
  return it == all.end() ? nullptr : &it->second;
}

// Walks the key one dot-separated segment at a time: "a.b" finds member "a", then its member "b".
// An empty segment, as in "a..b", ".a" or "a.", or a step into anything but an object, answers
// null.
const json* lookup_path(const json& tree, std::string_view key) {
  if (key.empty()) return nullptr;
  const json* current = &tree;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !current->is_object()) return nullptr;
    auto it = current->find(std::string(part));
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// For lang "fr", catalogue_lookup finds no tree and the Spanish text is used; when Spanish lacks
// the key too, the key itself is answered, so a missing text shows its key.
std::string t(std::string_view lang, std::string_view key) {
  if (auto text = catalog_lookup(lang, key)) return *text;
  if (auto text = catalog_lookup("es", key)) return *text;
  return std::string(key);
}

AppError user_error(std::string_view lang, std::string_view key) { return AppError::user(t(lang, key)); }

AppError too_long(std::string_view lang, std::size_t max_chars) {
  return AppError::user(t_with(lang, "validation.max_length", {{"n", std::to_string(max_chars)}}));
}

AppError below(std::string_view lang, std::string_view min) {
  return AppError::user(t_with(lang, "validation.min", {{"n", std::string(min)}}));
}

std::string t_with(std::string_view lang, std::string_view key, const Pairs& values) {
  std::string text = t(lang, key);
  // Pairs are applied in order over the whole text. The search resumes past each inserted value,
  // so a value containing its own placeholder is not expanded again.
  for (const auto& [name, value] : values) {
    std::string placeholder = ":" + name;
    std::string out;
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = text.find(placeholder, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += value;
      pos = hit + placeholder.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> catalogue_object(std::string_view lang) {
  const json* types = nullptr;
  if (const json* tree = catalogue(lang)) types = lookup_path(*tree, "fiscal.ncf_types");
  // Falls back to the Spanish list when the language or its "fiscal.ncf_types" is missing or not
  // an object. catalogue("es") is never null here, since trees() aborts when Spanish fails to
  // load.
  if (!types || !types->is_object()) types = lookup_path(*catalogue("es"), "fiscal.ncf_types");
  std::vector<std::pair<std::string, std::string>> out;
  if (!types || !types->is_object()) return out;
  for (const auto& [code, text] : types->items()) out.emplace_back(code, text.is_string() ? text.get<std::string>() : "");
  // ordered_json keeps the file's member order, so the codes are sorted here by byte order: "B01"
  // comes before "B02", which comes before "B14".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace kv::i18n
