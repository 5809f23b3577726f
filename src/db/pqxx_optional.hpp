#pragma once
// Lets std::optional travel as a query parameter (absent → SQL NULL).
#include <optional>

#include <pqxx/strconv>

namespace pqxx {

template <typename T>
struct string_traits<std::optional<T>> {
  static constexpr const char* name() noexcept { return "optional"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const std::optional<T>& v) { return !v.has_value() || string_traits<T>::is_null(*v); }
  static std::optional<T> null() { return std::nullopt; }
  static void from_string(const char str[], std::optional<T>& obj) {
    T value;
    string_traits<T>::from_string(str, value);
    obj = std::move(value);
  }
  static std::string to_string(const std::optional<T>& v) { return string_traits<T>::to_string(*v); }
};

}  // namespace pqxx
