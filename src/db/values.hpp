#pragma once
// Values on their way to and from PostgreSQL: columns that may be NULL read
// into optionals, timestamps shown in the shop's local time, and the
// parameters libpqxx 6 cannot bind by itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pqxx_optional.hpp"

namespace kv::db {

// The positions of the named columns in `result`, found once for all its
// rows: a field read by name searches the column names (libpq copies and
// folds the name) on every read.
template <class... Names>
std::array<pqxx::row::size_type, sizeof...(Names)> column_numbers(const pqxx::result& result, Names... names) {
  return {result.column_number(names)...};
}

// NULL gives nothing.
std::optional<std::string> optional_text(const pqxx::field& f);
std::optional<std::int64_t> optional_id(const pqxx::field& f);
std::optional<std::int64_t> optional_cents(const pqxx::field& f);  // a numeric(…, 2)

// A timestamptz as "dd/mm/yyyy hh:mm" at the shop's offset; text that does
// not read as a timestamp is shown as it is.
std::string local_time_text(const pqxx::field& f);
std::optional<std::string> optional_local_time(const pqxx::field& f);

// Cents as a numeric parameter; nothing stays SQL NULL.
std::optional<std::string> cents_param(const std::optional<std::int64_t>& cents);
// Ids as a bigint[] parameter ("{1,2,3}").
std::string id_array_text(const std::vector<std::int64_t>& ids);
// A bigint[] column as its ids, NULL items left out (NULL gives none).
std::vector<std::int64_t> id_array(const pqxx::field& f);

}  // namespace kv::db
