#pragma once
// The command table: one row per command name, registered by its family.
//
// A family file (one per command family, e.g. src/commands/cash.cpp):
//
//   #include "commands/registry.hpp"
//   namespace kv::commands {
//   namespace {
//   Result<json> cash_open(WriteCall& call, std::int64_t opening_amount, std::optional<std::string> note) {
//     // The write's one transaction, under the session's business and user.
//     return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
//       ...
//       return json{{"id", id}};
//     });
//   }
//   }  // namespace
//   void register_cash_commands(CommandTable& table) {
//     table.add({.name = "cash_open", .guard = Guard::permission("org.cash.manage"), .write = Write::keyed()},
//               {"openingAmount", "note"}, cash_open);
//   }
//   }  // namespace kv::commands
//
// Then list the family in src/commands/all_commands.cpp: its declaration and
// its call in `register_all_commands`, one line each.
//
// Row fields: `name` (exact, case-sensitive), `run` (Run::Spawned by default,
// Run::Inline for the few that run on the window thread, Run::Apart for the
// status, which answers whatever holds the workers), `guard` (always
// written: Guard::none(), Guard::login(), Guard::permission("org.x.y"),
// Guard::any_of({"org.x.y", "org.x.z"})), `write` (always written:
// Write::none() or Write::keyed({...}), see Write; a keyed row's body takes
// WriteCall&, any other row's CallContext&), `db`
// (Db::Take by default: AppState::db after the guard, its error ends the
// command; Db::None: no pool; Db::TryTake: pool if there is one, else null).
//
// Arguments: the body's parameter types after `CallContext&` say the kinds;
// the key list gives their camelCase keys in the same order, read one after
// another. Kinds: std::string, std::int64_t, bool, double (any JSON number),
// AttemptKey (a text that is a UUID, else "validation.attempt_key"),
// std::optional<of those or of a record> (absent or null = no value),
// std::vector<of any kind>, and input records.
//
// An input record is a plain struct with snake_case fields, plus a
// `read_fields` function found beside it (same namespace) that lists its
// fields in declared order; the record then also accepts a JSON array of
// its fields in that order, and unknown keys are ignored:
//
//   struct PaymentIn {
//     static constexpr std::string_view record_name = "struct PaymentIn";  // optional, for messages
//     std::string kind;
//     std::optional<std::string> label;
//     std::int64_t amount = 0;
//     double discount_percent = 0;
//   };
//   inline void read_fields(FieldReader& in, PaymentIn& p) {
//     in.field("kind", p.kind);                  // required (absent or null refused)
//     in.field("label", p.label);                // optional type: absent or null = none
//     in.field("amount", p.amount);
//     in.field_or_keep("discount_percent", p.discount_percent);  // absent keeps the default; null refused
//   }
//
// Argument error texts (they come before the guard, so before any
// "auth.session_expired"):
//   - a required top-level key absent, or args not a JSON object:
//       "command {command} missing required key {key}"
//   - a value of the wrong kind (text for an integer, a fraction for an
//     integer, null for a required value, a record field missing or wrong):
//       "command {command} invalid value for key {path}: expected {kind}"
//     where {path} is the key, or the path inside a record such as
//     "input.lines.2.quantity", and {kind} is one of "text", "integer",
//     "number", "true or false", "list", or the record's name ("object"
//     when it declares none).
//
// Texts: every text read (top-level, record field or list item) is refused
// when it holds a control character (U+0000–U+001F but tab, U+007F–U+009F;
// a multi-line text may also hold line feeds and carriage returns), a
// one-line text a direction mark or a line or paragraph separator
// (allowed_in_text), or it is
// longer than its bound in characters, with "validation.text_chars" or
// "validation.text_max" in the user's language, before the guard and any
// database work. The bound is kDefaultTextChars unless the key says its own:
//   table.add(row, {"id", Key{"csv", TextRule{.max_chars = 200'000, .multiline = true}}}, body);
//   in.field("note", n.note, kMultiLineText);            // in read_fields
// Keys named "note", "notes", "description", "address" or "receipt_footer"
// are multi-line (kMultiLineText) unless they say otherwise.
//
// Secrets (a password): a key read with Key::secret("new"), a record field
// with in.secret("password", u.password). A keyed row compares them by their
// hash under its business's key and keeps nothing of them, whichever form a
// record came in: its request is kept as the reader took it (see
// WriteRequest), and of that only the facts it declares (see KeyedWrite).
//
// A body answers Result<json>; an AppError goes out through
// into_invoke_error; an exception it throws is logged and answered with the
// generic internal text. Bodies never read raw JSON and never check the
// guard themselves: `call.session` is set for guarded rows, `call.pool` for
// rows that take the database. `command_table().rows()` lists every row with
// its guard (tests, self-test).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "commands/dispatch.hpp"
#include "db/pool.hpp"
#include "db/superseded.hpp"
#include "error/app_error.hpp"
#include "services/attempts.hpp"
#include "services/lock_order.hpp"
#include "json/strict.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace kv::commands {

enum class Run { Spawned, Inline, Apart };
enum class Db { Take, None, TryTake };

class Guard {
 public:
  enum class Kind { None, Login, Permission };
  static Guard none() { return Guard(Kind::None, {}); }
  static Guard login() { return Guard(Kind::Login, {}); }
  static Guard permission(std::string key) { return Guard(Kind::Permission, {std::move(key)}); }
  // Holding any one of the keys lets the caller in; what each key then shows
  // (a seller's own sales only, say) is the body's business.
  static Guard any_of(std::initializer_list<std::string> keys) { return Guard(Kind::Permission, keys); }
  Kind kind() const { return kind_; }
  const std::vector<std::string>& keys() const { return keys_; }  // empty unless Permission

 private:
  Guard(Kind kind, std::vector<std::string> keys) : kind_(kind), keys_(std::move(keys)) {}
  Kind kind_;
  std::vector<std::string> keys_;
};

struct CallContext;

// How a stored key's answer reads now: the first answer as its record stands
// (a sale voided since says so), read again in the repeat's transaction.
using AsItStands = std::function<Result<json>(pqxx::transaction_base& tx, const RecordedAttempt& recorded)>;

// What a keyed row says of its key (see Write).
struct KeyedWrite {
  // Where the key is in the arguments (a JSON pointer).
  std::string key = "/attemptKey";
  // Arguments a repeat may change and still be the same request (a drawer
  // the cashier's own open one replaces). Secrets are never listed here:
  // they are compared, by their keyed hash (services/attempts.hpp).
  std::vector<std::string> not_compared = {};
  // Where the record's name is in the arguments ("/input/name"), so the
  // common words of what was recorded say which one; empty: none.
  std::string named = {};
  // The arguments the words of what was recorded need besides the answer
  // (JSON pointers, records by their field names whichever form they came
  // in): with `named`, all that is kept of the request. Secrets never are.
  std::vector<std::string> facts = {};
  // The words of a differing repeat, from what was recorded; none: the
  // common words, with when it was recorded.
  RecordedWords words = nullptr;
  // None only where the answer cannot go stale (an id, nothing).
  AsItStands as_it_stands = nullptr;
  // What follows the write once its transaction has ended, first time and
  // repeat alike, whatever its outcome, outside any transaction (the session
  // rebuilt from what was committed); it answers the call's answer.
  std::function<Result<json>(CallContext& call, Result<json> outcome)> then = nullptr;
};

// Whether a row writes what a person may send twice (a lost answer, a second
// press, a reload). Every write of the business's records is keyed: reading
// a keyed row's arguments binds its body into CallContext::run_write, which
// runs it in one transaction, with its key claimed there when one is sent,
// so no caller of the row can skip it.
class Write {
 public:
  // Reads, and what is no record of the business (a sign-in, the window's
  // language, where the data lives, a backup file).
  static Write none() { return Write(std::nullopt); }
  static Write keyed(KeyedWrite spec = {}) { return Write(std::move(spec)); }
  bool is_keyed() const { return keyed_.has_value(); }
  const KeyedWrite& keyed_spec() const { return keyed_.value(); }

 private:
  explicit Write(std::optional<KeyedWrite> keyed) : keyed_(std::move(keyed)) {}
  std::optional<KeyedWrite> keyed_;
};

struct RowSpec {
  std::string name;
  Run run = Run::Spawned;
  Guard guard;  // no default: every row says its guard
  Write write;  // no default: every row says whether it writes
  Db db = Db::Take;
  // A search asked again at each key typed: a newer call of the row for the
  // same turn (the field that asks, named by the call's "turn") ends the
  // older one (db/superseded.hpp), whose answer is then the user error
  // "common.search_superseded" (the page has dropped it). A call without a
  // turn is no typed text: it ends none and none ends it. Searches run on
  // the dispatcher's search seats, never on every worker.
  bool search = false;
};

// A short pause before a broken transaction runs again: longer with each
// attempt, and random, so the transactions that met do not meet again.
void pause_before_retry(int attempt);

class WriteCall;
using WriteBody = std::function<Result<json>(WriteCall&)>;

// What a keyed write keeps of its request: the request as its key compares
// it (what the reader took, each record by its field names; its key and the
// arguments not compared taken out), its secrets apart, by JSON pointer,
// compared by their keyed hash only, and the facts its row declares.
struct WriteRequest {
  json request = json::object();
  json secrets = json::object();
  json facts = nullptr;
};

// What a body gets besides its typed arguments.
struct CallContext {
  std::string_view command;
  AppState& state;
  Runtime& runtime;
  const ShellHooks& hooks;
  std::optional<Session> session;    // set for Guard::login / Guard::permission
  std::shared_ptr<db::Pool> pool;    // set for Db::Take; maybe null for Db::TryTake
  // A search row's turn, taken by the dispatcher: a newer call cancels the
  // statements of this one.
  std::shared_ptr<db::SearchTurn> turn;

  // The guard's session; a logic error on an unguarded row.
  const Session& user() const;
  // The request context of the call: the session's business and user, or
  // anonymous when the row has no session.
  db::RequestContext request_context() const;
  // A pooled connection under that context, or under `as`.
  Result<db::PooledConnection> connection() const { return connection(request_context()); }
  Result<db::PooledConnection> connection(const db::RequestContext& as,
                                          db::MemberCheck check = db::MemberCheck::Now) const;

  // Runs `work(tx)` on that connection, statement by statement (a
  // nontransaction: reads, or writes that stand alone). `work` answers a
  // Result of any value; so does this.
  template <class F>
  auto read_only(F&& work) const {
    return on_connection<pqxx::nontransaction>(request_context(), std::forward<F>(work));
  }
  // Runs `work(tx)` in one transaction on that connection, committed when
  // it answers a value and rolled back when it answers an error.
  template <class F>
  auto in_transaction(F&& work) const {
    return on_connection<db::CheckedWork>(request_context(), std::forward<F>(work));
  }
  // Runs a keyed row's `body` in one transaction, whether or not a key was
  // sent; the table's reading of a keyed row calls it, so every caller of
  // the row goes through it. With a key (services/attempts.hpp), the key is
  // claimed first in that transaction with the digest of `request` and the
  // body's answer is stored in it: the same request under a stored key
  // answers the first answer as its record stands, without running the
  // body; anything else is refused. A commit in doubt answers that repeating
  // with the same key is safe (without a key, to look before repeating).
  Result<json> run_write(const KeyedWrite& spec, const std::optional<AttemptKey>& key, const WriteRequest& request,
                         const WriteBody& body);
  // The same two under another context (first-run setup works as the
  // platform, before any business exists).
  template <class F>
  auto read_only(const db::RequestContext& as, F&& work) const {
    return on_connection<pqxx::nontransaction>(as, std::forward<F>(work));
  }
  template <class F>
  auto in_transaction(const db::RequestContext& as, F&& work) const {
    return on_connection<db::CheckedWork>(as, std::forward<F>(work));
  }

  // The answer of a search call a newer one took the place of.
  AppError superseded_search() const;

 private:
  // A client exception becomes the answer's error (see with_pg). A
  // transaction the server broke as a deadlock or serialization failure is
  // run again from the start, up to kTransactionAttempts times in all (so
  // `work` must leave what it captured as it found it); the last failure
  // answers "try again". Statements outside a transaction are never re-run.
  template <class Tx, class F>
  auto on_connection(const db::RequestContext& as, F&& work) const -> std::invoke_result_t<F&, Tx&> {
    using Answer = std::invoke_result_t<F&, Tx&>;
    constexpr bool kTransaction = std::is_same_v<Tx, db::CheckedWork>;
    // A transaction's BEGIN carries the member check (no request of its own).
    auto conn = connection(as, kTransaction ? db::MemberCheck::WithBegin : db::MemberCheck::Now);
    if (!conn) return std::unexpected(conn.error());
    // Ends before the connection goes home.
    db::SearchTurn::Running running(turn, *conn);
    if (!running.admitted()) return std::unexpected(superseded_search());
    for (int attempt = 1;; ++attempt) {
      Answer out = with_pg([&]() -> Answer {
        Tx tx(conn->get());
        if constexpr (kTransaction)
          if (!tx.admitted()) return std::unexpected(db::member_not_admitted(as));
        Answer answer = work(tx);
        if constexpr (kTransaction)
          if (answer) tx.commit();
        return answer;
      });
      if (!kTransaction || out || !out.error().is(DbKind::SerializationFailure) || attempt >= kTransactionAttempts)
        return out;
      take_db_trouble();  // this attempt's note; the next one notes its own
      pause_before_retry(attempt);
    }
  }
};

// What a keyed row's body gets: the session, the run time (for the work of
// its blocking pool, a password's hash) and the write's one transaction,
// under the session's business and user. It has no pool, no connection and
// no other context, so all a body writes is in that transaction, which
// ends with the write: a failure anywhere leaves nothing stored. One write
// never holds another's transaction, so none can claim within another.
class WriteCall {
 public:
  WriteCall(std::string_view name, Runtime& run_time, const Session& session, pqxx::transaction_base& tx)
      : command(name), runtime(run_time), session_(session), tx_(tx) {}
  WriteCall(const WriteCall&) = delete;
  WriteCall& operator=(const WriteCall&) = delete;

  const std::string_view command;
  Runtime& runtime;

  const Session& user() const { return session_; }
  // Runs `work(tx)` on the write's transaction; a client exception becomes
  // the answer's error, and the write then ends with it.
  template <class F>
  auto in_transaction(F&& work) const -> std::invoke_result_t<F&, pqxx::transaction_base&> {
    return with_pg([&] { return work(tx_); });
  }

 private:
  const Session& session_;
  pqxx::transaction_base& tx_;
};

using Body = std::function<Result<json>(CallContext&)>;

// ---- argument reading -------------------------------------------------

// Thrown inside reading only; the table turns it into the texts above.
struct ArgumentError {
  enum class What { Missing, Invalid, Refused };
  ArgumentError(What what_, std::string path_, std::string expected_, std::size_t limit_ = 0)
      : what(what_), path(std::move(path_)), expected(std::move(expected_)), limit(limit_) {}
  What what;
  std::string path;
  std::string expected;   // Refused: the message key
  std::size_t limit = 0;  // Refused with "validation.text_max": the bound
};

// ---- texts ------------------------------------------------------------------

// No stored text is unbounded: 500 characters keep any indexed text within
// what an index row can hold.
inline constexpr std::size_t kDefaultTextChars = 500;

struct TextRule {
  std::size_t max_chars = kDefaultTextChars;
  bool multiline = false;
};
inline constexpr TextRule kMultiLineText{2000, true};

// The rule of a key that declares none.
TextRule default_text_rule(std::string_view key);
// Throws ArgumentError (Refused) when `text` breaks `rule`.
void check_text(std::string_view text, const TextRule& rule, const std::string& path);

namespace detail {
// The rule of the key being read, for the texts inside it (lists, records).
inline thread_local const TextRule* current_text_rule = nullptr;
class TextRuleScope {
 public:
  explicit TextRuleScope(const TextRule& rule) : saved_(current_text_rule) { current_text_rule = &rule; }
  ~TextRuleScope() { current_text_rule = saved_; }
  TextRuleScope(const TextRuleScope&) = delete;
  TextRuleScope& operator=(const TextRuleScope&) = delete;

 private:
  const TextRule* saved_;
};
}  // namespace detail

// One key of a row's key list: a plain name, or a name with its text rule.
struct Key {
  Key(const char* key) : name(key) {}
  Key(std::string_view key) : name(key) {}
  Key(const std::string& key) : name(key) {}
  Key(std::string_view key, TextRule text_rule) : name(key), rule(text_rule) {}
  // A text that is a secret (see the texts above).
  static Key secret(std::string_view key) {
    Key out(key);
    out.is_secret = true;
    return out;
  }
  std::string_view name;
  std::optional<TextRule> rule;
  bool is_secret = false;
};

namespace detail {
// What a keyed row's reading took, by path as the reader writes it
// ("input.password"): the top-level keys, each record's fields in declared
// order (whichever form the record came in), and where the secrets sit.
// Set while a keyed row's arguments are read; null otherwise.
struct ReadShape {
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<std::string>> records;
  std::vector<std::string> secrets;
};
inline thread_local ReadShape* reading = nullptr;
inline void note_secret(const std::string& path) {
  if (reading != nullptr) reading->secrets.push_back(path);
}
inline void note_key(std::string_view key) {
  if (reading != nullptr) reading->keys.emplace_back(key);
}
inline void note_record(const std::string& path) {
  if (reading != nullptr) reading->records.try_emplace(path);
}
inline void note_field(const std::string& record, std::string_view name) {
  if (reading != nullptr) reading->records[record].emplace_back(name);
}
}  // namespace detail

class FieldReader;

template <class T>
concept InputRecord = requires(FieldReader& in, T& value) { read_fields(in, value); };

template <class T>
struct ArgKind;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
T read_value(const json& value, const std::string& path);

// Reads the fields of one record, from an object (by name) or an array (by position).
class FieldReader {
 public:
  FieldReader(const json& source, std::string path) : source_(source), path_(std::move(path)) {
    detail::note_record(path_);
  }

  template <class T>
  void field(std::string_view name, T& out) {
    field(name, out, default_text_rule(name));
  }

  // A field whose texts follow `rule`.
  template <class T>
  void field(std::string_view name, T& out, const TextRule& rule) {
    detail::TextRuleScope scope(rule);
    const json* value = next(name);
    if constexpr (is_optional_v<T>) {
      if (value == nullptr || value->is_null()) {
        out.reset();
        return;
      }
    } else if (value == nullptr) {
      throw ArgumentError{ArgumentError::What::Invalid, path_of(name), std::string(ArgKind<T>::name())};
    }
    out = read_value<T>(*value, path_of(name));
  }

  // A text field that is a secret: read as field() reads it.
  template <class T>
  void secret(std::string_view name, T& out) {
    field(name, out);
    if constexpr (is_optional_v<T>)
      if (!out) return;
    detail::note_secret(path_of(name));
  }

  template <class T>
  void field_or_keep(std::string_view name, T& out) {
    const TextRule rule = default_text_rule(name);
    detail::TextRuleScope scope(rule);
    const json* value = next(name);
    if (value == nullptr) return;
    out = read_value<T>(*value, path_of(name));
  }

 private:
  const json* next(std::string_view name) {
    detail::note_field(path_, name);
    std::size_t index = position_++;
    if (source_.is_array()) return index < source_.size() ? &source_[index] : nullptr;
    auto found = source_.find(name);
    return found == source_.end() ? nullptr : &*found;
  }
  std::string path_of(std::string_view name) const { return path_ + "." + std::string(name); }

  const json& source_;
  std::string path_;
  std::size_t position_ = 0;
};

template <>
struct ArgKind<std::string> {
  static std::string_view name() { return "text"; }
  static std::string read(const json& v, const std::string& path) {
    if (!v.is_string()) throw ArgumentError{ArgumentError::What::Invalid, path, "text"};
    const auto& text = v.get_ref<const std::string&>();
    check_text(text, detail::current_text_rule ? *detail::current_text_rule : TextRule{}, path);
    return text;
  }
};

// An attempt key: text of its bound, and a UUID (services/attempts.hpp).
template <>
struct ArgKind<AttemptKey> {
  static std::string_view name() { return "text"; }
  static AttemptKey read(const json& v, const std::string& path) {
    std::string text = ArgKind<std::string>::read(v, path);
    if (!is_attempt_key(text)) throw ArgumentError{ArgumentError::What::Refused, path, "validation.attempt_key"};
    return AttemptKey{std::move(text)};
  }
};

template <>
struct ArgKind<std::int64_t> {
  static std::string_view name() { return "integer"; }
  static std::int64_t read(const json& v, const std::string& path) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    throw ArgumentError{ArgumentError::What::Invalid, path, "integer"};
  }
};

template <>
struct ArgKind<bool> {
  static std::string_view name() { return "true or false"; }
  static bool read(const json& v, const std::string& path) {
    if (!v.is_boolean()) throw ArgumentError{ArgumentError::What::Invalid, path, "true or false"};
    return v.get<bool>();
  }
};

template <>
struct ArgKind<double> {
  static std::string_view name() { return "number"; }
  static double read(const json& v, const std::string& path) {
    if (!v.is_number()) throw ArgumentError{ArgumentError::What::Invalid, path, "number"};
    return v.get<double>();
  }
};

template <class T>
struct ArgKind<std::optional<T>> {
  static std::string_view name() { return ArgKind<T>::name(); }
  static std::optional<T> read(const json& v, const std::string& path) {
    if (v.is_null()) return std::nullopt;
    return ArgKind<T>::read(v, path);
  }
};

template <class T>
struct ArgKind<std::vector<T>> {
  static std::string_view name() { return "list"; }
  static std::vector<T> read(const json& v, const std::string& path) {
    if (!v.is_array()) throw ArgumentError{ArgumentError::What::Invalid, path, "list"};
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(ArgKind<T>::read(v[i], path + "." + std::to_string(i)));
    return out;
  }
};

template <InputRecord T>
struct ArgKind<T> {
  static std::string_view name() {
    if constexpr (requires { T::record_name; }) return T::record_name;
    else return "object";
  }
  static T read(const json& v, const std::string& path) {
    if (!v.is_object() && !v.is_array()) throw ArgumentError{ArgumentError::What::Invalid, path, std::string(name())};
    T out{};
    FieldReader in(v, path);
    read_fields(in, out);
    return out;
  }
};

template <class T>
T read_value(const json& value, const std::string& path) {
  return ArgKind<T>::read(value, path);
}

// One top-level argument: absent → missing (or none when optional).
template <class T>
T read_argument(const json& args, const Key& key_spec) {
  const std::string_view key = key_spec.name;
  const TextRule rule = key_spec.rule.value_or(default_text_rule(key));
  detail::TextRuleScope scope(rule);
  detail::note_key(key);
  // Looked up by key, not through json's iterator: GCC cannot see that one is
  // never null once inlined and warns (-Wnull-dereference).
  if (!args.is_object() || !args.contains(key)) {
    if constexpr (is_optional_v<T>)
      return std::nullopt;
    else
      throw ArgumentError{ArgumentError::What::Missing, std::string(key), {}};
  }
  T value = ArgKind<T>::read(args[key], std::string(key));
  if (key_spec.is_secret) {
    if constexpr (is_optional_v<T>) {
      if (value) detail::note_secret(std::string(key));
    } else {
      detail::note_secret(std::string(key));
    }
  }
  return value;
}

// The text an argument error answers for `command` (refused texts in `lang`).
std::string argument_error_text(std::string_view command, const ArgumentError& error, std::string_view lang = "es");

// ---- the table ----------------------------------------------------------

struct RowInfo {
  std::string name;
  Run run;
  Guard guard;
  Write write;
  Db db;
  bool search = false;
};

class CommandTable {
 public:
  // Reads the arguments (throwing ArgumentError) and binds them into the body.
  using Prepare = std::function<Body(const json& args)>;
  // Reads a keyed row's arguments (throwing ArgumentError) and binds them into its body.
  using PrepareWrite = std::function<WriteBody(const json& args)>;

  struct Row {
    RowInfo info;
    Prepare prepare;
  };

  // A row that is not keyed: its body takes the call.
  template <class... A>
  void add(RowSpec spec, std::initializer_list<Key> keys, Result<json> (*body)(CallContext&, A...)) {
    if (spec.write.is_keyed())
      throw std::logic_error("command " + spec.name + " is keyed: its body takes WriteCall&");
    Prepare prepare = binder<CallContext>(spec.name, keys, body);
    insert(std::move(spec), std::move(prepare));
  }
  // A keyed row: its body takes the write, and runs through CallContext::run_write.
  template <class... A>
  void add(RowSpec spec, std::initializer_list<Key> keys, Result<json> (*body)(WriteCall&, A...)) {
    if (!spec.write.is_keyed())
      throw std::logic_error("command " + spec.name + " takes a write but is not keyed");
    PrepareWrite prepare = binder<WriteCall>(spec.name, keys, body);
    insert_keyed(std::move(spec), std::move(prepare));
  }

  const Row* find(std::string_view name) const;
  // Every row, sorted by name (for tests and the self-test).
  std::vector<RowInfo> rows() const;

 private:
  struct OwnedKey {
    std::string name;
    std::optional<TextRule> rule;
    bool is_secret = false;
    Key key() const {
      Key out = rule ? Key(name, *rule) : Key(name);
      out.is_secret = is_secret;
      return out;
    }
  };

  template <class Call, class... A>
  static auto binder(const std::string& command, std::initializer_list<Key> keys,
                     Result<json> (*body)(Call&, A...)) {
    if (keys.size() != sizeof...(A))
      throw std::logic_error("command " + command + ": the key list does not match the body's parameters");
    std::vector<OwnedKey> names;
    for (const Key& key : keys) names.push_back(OwnedKey{std::string(key.name), key.rule, key.is_secret});
    return [names, body](const json& args) -> std::function<Result<json>(Call&)> {
      // Nothing to read needs no object; otherwise a non-object misses the first key.
      if (!args.is_object() && !names.empty())
        throw ArgumentError{ArgumentError::What::Missing, names[0].name, {}};
      return bind_arguments<Call, A...>(args, names, body, std::index_sequence_for<A...>{});
    };
  }

  template <class Call, class... A, std::size_t... I>
  static std::function<Result<json>(Call&)> bind_arguments(const json& args, const std::vector<OwnedKey>& names,
                                                           Result<json> (*body)(Call&, A...),
                                                           std::index_sequence<I...>) {
    // A braced list evaluates left to right: keys are read in parameter order.
    std::tuple<std::decay_t<A>...> values{read_argument<std::decay_t<A>>(args, names[I].key())...};
    // Copied at each run: a write the server broke runs its body again.
    return [body, values = std::move(values)](Call& call) -> Result<json> {
      return body(call, std::get<I>(values)...);
    };
  }

  void insert(RowSpec spec, Prepare prepare);
  void insert_keyed(RowSpec spec, PrepareWrite prepare);

  std::unordered_map<std::string, Row> rows_;
};

// The turn a search call names ("turn": the field that asks), read as the
// search row reads it (throws ArgumentError); none when not given.
inline constexpr std::size_t kTurnNameChars = 64;
std::optional<std::string> search_turn_name(const json& args);

// The table of every command, built once from all families.
const CommandTable& command_table();

// Lists the families (src/commands/all_commands.cpp).
void register_all_commands(CommandTable& table);

}  // namespace kv::commands
