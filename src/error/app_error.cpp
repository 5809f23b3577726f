#include "error/app_error.hpp"

#include <utility>

#include <pqxx/except>

#include "log/log.hpp"
#include "money/text.hpp"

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

std::string_view refusal_word(Refusal refusal) {
  switch (refusal) {
    case Refusal::Recorded:
      return "recorded";
    case Refusal::Done:
      return "done";
    case Refusal::Superseded:
      return "superseded";
    case Refusal::None:
      break;
  }
  return "";
}

AppError& AppError::as_refusal(Refusal refusal) & {
  refusal_ = refusal;
  return *this;
}

AppError&& AppError::as_refusal(Refusal refusal) && {
  as_refusal(refusal);
  return std::move(*this);
}

AppError& AppError::on_full_disk(std::string folder) & {
  full_disk_folder_ = std::move(folder);
  return *this;
}

AppError&& AppError::on_full_disk(std::string folder) && {
  on_full_disk(std::move(folder));
  return std::move(*this);
}

AppError& AppError::from_db(DbKind kind, std::string constraint) & {
  db_kind_ = kind;
  constraint_ = std::move(constraint);
  return *this;
}

AppError&& AppError::from_db(DbKind kind, std::string constraint) && {
  from_db(kind, std::move(constraint));
  return std::move(*this);
}

DbKind db_kind_of(std::string_view state) {
  if (state == "23505") return DbKind::UniqueViolation;
  if (state == "23503") return DbKind::ForeignKeyViolation;
  if (state == "23514") return DbKind::CheckViolation;
  if (state == "23502") return DbKind::NotNullViolation;
  if (state == "22003") return DbKind::OutOfRange;
  if (state == "40001" || state == "40P01") return DbKind::SerializationFailure;
  if (state == "55P03") return DbKind::LockTimeout;
  if (state == "57014") return DbKind::StatementTimeout;
  if (state.starts_with("08") || state.starts_with("57P")) return DbKind::ConnectionLost;
  if (state == "53100") return DbKind::DiskFull;
  return DbKind::None;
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
  std::string out = trim_line_end(text);
  for (auto& c : out)
    if (c == '\n') c = ' ';
  return out;
}

thread_local DbTrouble noted_trouble = DbTrouble::None;

DbKind kind_of(const std::exception& e) {
  // The client reports a connection lost under COMMIT as in doubt.
  if (dynamic_cast<const pqxx::in_doubt_error*>(&e)) return DbKind::CommitInDoubt;
  if (dynamic_cast<const pqxx::broken_connection*>(&e)) return DbKind::ConnectionLost;
  // The client reports these two without their SQLSTATE (40001, 40P01).
  if (dynamic_cast<const pqxx::serialization_failure*>(&e) || dynamic_cast<const pqxx::deadlock_detected*>(&e))
    return DbKind::SerializationFailure;
  auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
  return sql ? db_kind_of(sql->sqlstate()) : DbKind::None;
}

// The server names the violated constraint in its first line, last quoted:
// ... violates unique constraint "customers_doc_unique".
std::string constraint_in(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  constexpr std::string_view kMark = "constraint \"";
  auto at = message.rfind(kMark);
  if (at == std::string_view::npos) return {};
  message.remove_prefix(at + kMark.size());
  auto end = message.find('"');
  return end == std::string_view::npos ? std::string() : std::string(message.substr(0, end));
}

// What the log names for a refused statement: a prepared statement's name
// as it is, the text of any other on one line and cut short.
std::string statement_of(const std::exception& e) {
  auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
  if (sql == nullptr) return {};
  std::string text;
  for (char c : sql->query()) {
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank) text += c;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return cut_utf8(text, 160);
}

// Lost connections and a server shutting down or starting up say the server
// is away; a cancelled statement (statement_timeout), a lock not granted in
// time (lock_timeout) or a transaction the server broke to end a deadlock or
// a serialization conflict say it is busy.
DbTrouble trouble_of(DbKind kind) {
  switch (kind) {
    case DbKind::ConnectionLost: return DbTrouble::Unreachable;
    case DbKind::CommitInDoubt: return DbTrouble::InDoubt;
    case DbKind::LockTimeout:
    case DbKind::SerializationFailure:
    case DbKind::StatementTimeout: return DbTrouble::Busy;
    case DbKind::DiskFull: return DbTrouble::DiskFull;
    default: return DbTrouble::None;
  }
}
}  // namespace

void note_db_trouble(DbTrouble trouble) { noted_trouble = trouble; }

DbTrouble take_db_trouble() { return std::exchange(noted_trouble, DbTrouble::None); }

bool is_db_failure(const std::exception& e) { return dynamic_cast<const pqxx::failure*>(&e) != nullptr; }

AppError from_pg_error(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  DbKind kind = kind_of(e);
  if (auto trouble = trouble_of(kind); trouble != DbTrouble::None) note_db_trouble(trouble);
  std::string constraint;
  if (kind == DbKind::UniqueViolation || kind == DbKind::ForeignKeyViolation || kind == DbKind::CheckViolation)
    constraint = constraint_in(e.what());
  AppError error = AppError::internal(tidy(e.what()));
  if (auto statement = statement_of(e); !statement.empty()) error.context("sentencia " + statement);
  return std::move(error).context("PostgreSQL").from_db(kind, std::move(constraint));
}

AppError from_exception(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  if (is_db_failure(e)) return from_pg_error(e);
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
