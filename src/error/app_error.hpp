#pragma once
// The one error type of the back end. `User` carries a message already in the
// user's language; `Internal` carries a chain of causes (root first, then the
// labels of what was being done), which is logged and never shown whole.
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// What went wrong in the database, read once from the SQLSTATE where a client
// error becomes an AppError, so a command can answer its own message for a
// conflict instead of catching client exceptions.
enum class DbKind {
  None,                  // not from the database, or nothing a command answers
  UniqueViolation,       // 23505
  ForeignKeyViolation,   // 23503
  CheckViolation,        // 23514
  NotNullViolation,      // 23502
  OutOfRange,            // 22003, a number too wide for its column
  SerializationFailure,  // 40001, and deadlocks (40P01)
  LockTimeout,           // 55P03
  StatementTimeout,      // 57014, also a cancelled statement
  ConnectionLost,        // 08xxx, 57Pxx
  CommitInDoubt,         // the connection broke under COMMIT: stored or not, nobody here knows
  DiskFull,              // 53100, the server's disk
};

// The kind of a SQLSTATE ("" or an unknown state: None).
DbKind db_kind_of(std::string_view sqlstate);

// What a person's refusal says besides its words, for the page to act on
// without reading them: Recorded, this attempt was stored already (a repeat
// that differs); Done, the thing was already done by someone (an applied
// count, a closed drawer, a voided sale, nothing more due); Superseded, a
// search whose turn a call of the same field took (the page asks again
// when that call was an older one, late).
enum class Refusal { None, Recorded, Done, Superseded };

// The word the page reads: "", "recorded", "done", "superseded".
std::string_view refusal_word(Refusal refusal);

class AppError : public std::exception {
 public:
  enum class Kind { User, Internal };

  static AppError user(std::string message);
  static AppError internal(std::string root_cause);

  Kind kind() const noexcept { return kind_; }
  bool is_user() const noexcept { return kind_ == Kind::User; }

  // The database's side of an error from a client call (see from_pg_error):
  // its kind and, for a constraint violation, the constraint's name.
  DbKind db_kind() const noexcept { return db_kind_; }
  const std::string& constraint() const noexcept { return constraint_; }
  // True for a database error of `kind`, on `constraint` when one is named.
  bool is(DbKind kind, std::string_view constraint = {}) const noexcept {
    return db_kind_ == kind && (constraint.empty() || constraint_ == constraint);
  }
  AppError& from_db(DbKind kind, std::string constraint) &;
  AppError&& from_db(DbKind kind, std::string constraint) &&;

  // A write that failed for want of space in `folder`: the user is told
  // the disk is full, and where, instead of the internal text.
  AppError& on_full_disk(std::string folder) &;
  AppError&& on_full_disk(std::string folder) &&;
  const std::string& full_disk_folder() const noexcept { return full_disk_folder_; }

  // A user error that says what was already recorded or done.
  AppError& as_refusal(Refusal refusal) &;
  AppError&& as_refusal(Refusal refusal) &&;
  Refusal refusal() const noexcept { return is_user() ? refusal_ : Refusal::None; }

  // Adds a label on top of the chain; a user error becomes internal, as any
  // failure wrapped in "what we were doing" is a fault, not a user mistake.
  AppError& context(std::string label) &;
  AppError&& context(std::string label) &&;

  // User: the message. Internal: the outermost label (or the root alone).
  const std::string& message() const noexcept { return chain_.back(); }
  // The innermost text, under every label.
  const std::string& root_cause() const noexcept { return chain_.front(); }
  // Every level from the outermost down to the root, joined by ": ".
  std::string full_text() const;
  // The message for User, the full text for Internal.
  std::string display() const { return is_user() ? message() : full_text(); }
  // "User(…)" / "Internal(a: b: c)"
  std::string debug() const;

  const char* what() const noexcept override { return chain_.back().c_str(); }

 private:
  AppError(Kind kind, std::string text) : kind_(kind), chain_{std::move(text)} {}
  Kind kind_;
  std::vector<std::string> chain_;  // root first, outermost label last
  DbKind db_kind_ = DbKind::None;
  std::string constraint_;
  std::string full_disk_folder_;
  Refusal refusal_ = Refusal::None;
};

template <class T>
using Result = std::expected<T, AppError>;

// A command's own answer to a database conflict: when `result` failed with
// `kind` (on `constraint`, when one is named), its error becomes `answer`.
//   auto saved = call.in_transaction(...);
//   answer_conflict(saved, DbKind::UniqueViolation, "customers_doc_unique",
//                   user_error(locale, "customers.doc_taken"));
//   return saved;
template <class T>
void answer_conflict(Result<T>& result, DbKind kind, std::string_view constraint, AppError answer) {
  if (!result && result.error().is(kind, constraint)) result.error() = std::move(answer);
}

// True for the database client's own failures: the server refused a
// statement, the connection broke, a commit's outcome is unknown. Misuse of
// the client (a missing row, a value of another type) is a fault of ours,
// not of the database, and answers false.
bool is_db_failure(const std::exception& e);

// The error of a PostgreSQL client call, with the label "PostgreSQL" over
// the statement it ran, its DbKind and constraint; connection loss and
// time-outs are also noted as DbTrouble for the dispatcher.
AppError from_pg_error(const std::exception& e);

// Runs `work`, which answers a Result. A database failure it throws becomes
// the Result's error as from_pg_error makes it, and an AppError thrown
// inside passes unchanged; any other exception is a fault and goes on to
// the caller (for a command, the dispatcher) with its own text.
template <class F>
auto with_pg(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    if (!is_db_failure(e)) throw;
    return std::unexpected(from_pg_error(e));
  }
}

// What the database did to a command that is not the command's own fault,
// noted on the thread that met it: the dispatcher answers it in the user's
// words instead of the internal text. `take` reads and clears the note.
// SessionEnded: the logged-in member was paused, lost a role or was deleted.
// InDoubt: a commit's answer was lost, so "try again" could record it twice.
enum class DbTrouble { None, Unreachable, Busy, DiskFull, SessionEnded, InDoubt };
void note_db_trouble(DbTrouble trouble);
DbTrouble take_db_trouble();

// The whole chain of any exception: AppError keeps its own; nested standard
// exceptions contribute one level each.
AppError from_exception(const std::exception& e);

// Cuts to at most `max_bytes` bytes of UTF-8 without splitting a character;
// appends "…" when something was cut.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// The text a failed command answers: the user's message, or the generic
// internal sentence with a short hint (and the whole chain logged).
std::string into_invoke_error(AppError error);

}  // namespace kv
