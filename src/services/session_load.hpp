#pragma once
// Building the logged-in user's Session from the database: at login, after
// the business is created, after a profile or settings change.
#include <cstdint>
#include <string>

#include <pqxx/result>
#include <pqxx/transaction_base>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "state/app_state.hpp"

namespace kv {

// `fallback_locale` is the language of the messages until the user's own
// language is known.
Result<Session> load_session(db::Pool& pool, std::int64_t user_id, const std::string& fallback_locale);

// Whether the membership holds a role keyed "owner": ownership is that key alone.
bool holds_owner_role(pqxx::transaction_base& tx, std::int64_t membership_id);

inline void expect_at_most_one_row(const pqxx::result& rows) {
  if (rows.size() > 1) throw AppError::internal("la consulta devolvió más de una fila").context("PostgreSQL");
}

}  // namespace kv
