#pragma once
// The two message catalogues (es, en), compiled into the program from the same
// files the front end loads. Lookups fall back to Spanish, then to the key.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv::i18n {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string t(std::string_view lang, std::string_view key);
std::string t_with(std::string_view lang, std::string_view key, const Pairs& values);
// The user error whose message is `key` in `lang`.
AppError user_error(std::string_view lang, std::string_view key);
// A text longer than its bound: "validation.max_length" with the bound.
AppError too_long(std::string_view lang, std::size_t max_chars);
// A figure below its bound: "validation.min" with the bound.
AppError below(std::string_view lang, std::string_view min);
// The members of "fiscal.ncf_types", in ascending code order.
std::vector<std::pair<std::string, std::string>> catalogue_object(std::string_view lang);

// The parsed tree of one language, or null when the catalogues lack it.
const json* catalogue(std::string_view lang);
const json* lookup_path(const json& tree, std::string_view key);

}  // namespace kv::i18n
