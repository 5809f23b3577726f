#include "error/app_error.hpp"

#include <utility>

#include <pqxx/except>

#include "log/log.hpp"

namespace kv {

AppError AppError::user(std::string message) { return AppError(Kind::User, std::move(message)); }

AppError AppError::internal(std::string root_cause) {
  return AppError(Kind::Internal, std::move(root_cause));
}

AppError& AppError::context(std::string label) & {
  kind_ = Kind::Internal;
  chain_.push_back(std::move(label));
  return *this;
}

AppError&& AppError::context(std::string label) && {
  context(std::move(label));
  return std::move(*this);
}

std::string AppError::full_text() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string AppError::debug() const {
  return (is_user() ? "User(" + message() : "Internal(" + full_text()) + ")";
}

namespace {
// libpq messages end with a line feed and may hold a DETAIL line; the chain
// keeps one line per level.
std::string tidy(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::string out(text);
  for (auto& c : out)
    if (c == '\n') c = ' ';
  return out;
}

thread_local DbTrouble noted_trouble = DbTrouble::None;

// Lost connections and a server shutting down or starting up say the server
// is away; a cancelled statement (statement_timeout) or a lock not granted in
// time (lock_timeout) say it is busy.
DbTrouble trouble_of(const std::exception& e) {
  // A commit whose answer was lost with the connection is also "away".
  if (dynamic_cast<const pqxx::broken_connection*>(&e) || dynamic_cast<const pqxx::in_doubt_error*>(&e))
    return DbTrouble::Unreachable;
  auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
  if (!sql) return DbTrouble::None;
  const std::string& state = sql->sqlstate();
  if (state.starts_with("08") || state.starts_with("57P")) return DbTrouble::Unreachable;
  if (state == "57014" || state == "55P03") return DbTrouble::Busy;
  return DbTrouble::None;
}
}  // namespace

void note_db_trouble(DbTrouble trouble) { noted_trouble = trouble; }

DbTrouble take_db_trouble() { return std::exchange(noted_trouble, DbTrouble::None); }

AppError from_pg_error(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  if (auto trouble = trouble_of(e); trouble != DbTrouble::None) note_db_trouble(trouble);
  return AppError::internal(tidy(e.what())).context("PostgreSQL");
}

AppError from_exception(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  if (dynamic_cast<const pqxx::failure*>(&e) || dynamic_cast<const pqxx::sql_error*>(&e))
    return from_pg_error(e);
  return AppError::internal(tidy(e.what()));
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string into_invoke_error(AppError error) {
  if (error.is_user()) return error.message();
  log::error("Kestrova::error", "error interno: {}", error.full_text());
  return "Ocurrió un error interno. Revisa el registro de la aplicación. (" + cut_utf8(error.message(), 140) +
         ")";
}

}  // namespace kv
