/*
 * Converts between pqxx fields and program values. A NULL field gives nothing. Timestamps go
 * through parse_timestamptz and format_datetime. Parameters are built as text: cents as a decimal,
 * and ids as an array literal.
 */
#include "db/values.hpp"

#include <pqxx/array>

#include "db/timestamp.hpp"
#include "money/money.hpp"

namespace kv::db {

std::optional<std::string> optional_text(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

std::optional<std::int64_t> optional_id(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int64_t>();
}

std::optional<std::int64_t> optional_cents(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return to_cents(f.c_str());
}

std::string local_time_text(const pqxx::field& f) {
  auto instant = parse_timestamptz(f.c_str());
  // Text that cannot be read is shown as it came, so the value is never lost.
  return instant ? format_datetime(*instant) : std::string(f.c_str());
}

std::optional<std::string> optional_local_time(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return local_time_text(f);
}

std::optional<std::string> cents_param(const std::optional<std::int64_t>& cents) {
  if (!cents) return std::nullopt;
  return cents_to_decimal(*cents);
}

std::string id_array_text(const std::vector<std::int64_t>& ids) {
  std::string text = "{";
  // For example, {7, 9} gives "{7,9}", and an empty vector gives "{}".
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
  return text + "}";
}

std::vector<std::int64_t> id_array(const pqxx::field& f) {
  std::vector<std::int64_t> out;
  if (f.is_null()) return out;
  pqxx::array_parser parser = f.as_array();
  for (;;) {
    auto [step, text] = parser.get_next();
    if (step == pqxx::array_parser::done) return out;
    // Only string values are kept. NULL items and the steps into and out of a row are skipped, so
    // nested rows come out as one flat list.
    if (step != pqxx::array_parser::string_value) continue;
    std::int64_t id = 0;
    pqxx::from_string(text, id);
    out.push_back(id);
  }
}

}  // namespace kv::db
