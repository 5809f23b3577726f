#include "commands/registry.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "i18n/catalogues.hpp"
#include "money/text.hpp"

namespace kv::commands {

const Session& CallContext::user() const {
  if (!session) throw std::logic_error("command " + std::string(command) + " has no guard but asks for the session");
  return *session;
}

db::RequestContext CallContext::request_context() const {
  return session ? db::RequestContext::of(*session) : db::RequestContext::anonymous();
}

Result<db::PooledConnection> CallContext::connection(const db::RequestContext& as, db::MemberCheck check) const {
  if (!pool) return std::unexpected(AppError::internal("command " + std::string(command) + " has no pool"));
  return db::db_conn(*pool, as, check);
}

AppError CallContext::superseded_search() const {
  return i18n::user_error(session ? session->locale : state.locale(), "common.search_superseded").as_refusal(Refusal::Superseded);
}

Result<json> CallContext::run_write(const KeyedWrite& spec, const std::optional<AttemptKey>& key,
                                    const WriteRequest& request, const WriteBody& body) {
  const Session& who = user();
  const AttemptOwner owner{who.org_id, who.user_id};
  const KeyedRequest keyed{request.request, request.facts, request.secrets, spec.words, spec.named};
  Result<json> outcome = in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    WriteCall write(command, runtime, who, tx);
    if (!key) return body(write);
    auto stored = claim_attempt(tx, owner, *key, command, keyed, who.locale);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if (!spec.as_it_stands) return std::move(**stored);
      return spec.as_it_stands(tx, RecordedAttempt{owner.org_id, std::move(**stored), request.facts, {}});
    }
    Result<json> answer = body(write);
    if (answer) store_attempt_answer(tx, *key, *answer);
    return answer;
  });
  if (key) outcome = answer_doubt_of_keyed_write(std::move(outcome), who.locale);
  return spec.then ? spec.then(*this, std::move(outcome)) : outcome;
}

void pause_before_retry(int attempt) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  std::uniform_int_distribution<int> ms(1, 10 * attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(jitter)));
}

TextRule default_text_rule(std::string_view key) {
  for (std::string_view multi : {"note", "notes", "description", "address", "receipt_footer"})
    if (key == multi) return kMultiLineText;
  return TextRule{};
}

void check_text(std::string_view text, const TextRule& rule, const std::string& path) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    char32_t cp = 0;
    i += utf8_next(text, i, cp);
    if (!allowed_in_text(cp, rule.multiline))
      throw ArgumentError{ArgumentError::What::Refused, path, "validation.text_chars"};
  }
  if (chars > rule.max_chars)
    throw ArgumentError{ArgumentError::What::Refused, path, "validation.text_max", rule.max_chars};
}

std::string argument_error_text(std::string_view command, const ArgumentError& error, std::string_view lang) {
  if (error.what == ArgumentError::What::Refused)
    return i18n::t_with(lang, error.expected, {{"n", std::to_string(error.limit)}});
  if (error.what == ArgumentError::What::Missing) return fmt::format("command {} missing required key {}", command, error.path);
  return fmt::format("command {} invalid value for key {}: expected {}", command, error.path, error.expected);
}

namespace {

// Removes the value at a JSON pointer ("/input/attempt_key") and answers it,
// or null when there is none.
json take_at(json& args, std::string_view pointer) {
  json* parent = &args;
  while (parent->is_object() && pointer.size() >= 2) {
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    auto found = parent->find(std::string(pointer.substr(0, slash)));
    if (found == parent->end()) return nullptr;
    if (slash == std::string_view::npos) {
      json value = std::move(*found);
      parent->erase(found);
      return value;
    }
    parent = &*found;
    pointer.remove_prefix(slash);
  }
  return nullptr;
}

// A JSON pointer ("/input/password") of a path as the reader writes it
// ("input.password").
std::string pointer_of(std::string_view path) {
  std::string out = "/" + std::string(path);
  std::ranges::replace(out, '.', '/');
  return out;
}

// The request by what the reader took, whatever form it came in: each
// record as an object of its field names (a record sent as a list too), and
// no secret, which goes to `secrets` by its pointer, so nothing of a secret
// reaches the digest in clear or the kept facts in any form the reader
// accepts. `as_sent` keeps what the reader does not read, in the order sent
// (an argument sent is part of the request all the same); without it, only
// what the row declares is left.
class AsRead {
 public:
  AsRead(const detail::ReadShape& shape, json& secrets, bool as_sent)
      : shape_(shape), secrets_(secrets), as_sent_(as_sent) {}

  json request(const json& args) const {
    json out = json::object();
    if (!args.is_object()) return out;
    for (const auto& [key, value] : args.items()) {
      if (std::ranges::find(shape_.keys, key) != shape_.keys.end()) put(out, key, value, key);
      else if (as_sent_) out[key] = value;
    }
    return out;
  }

 private:
  bool is_secret(const std::string& path) const { return std::ranges::find(shape_.secrets, path) != shape_.secrets.end(); }

  void put(json& out, const std::string& name, const json& value, const std::string& path) const {
    if (is_secret(path)) {
      secrets_[pointer_of(path)] = value;
      return;
    }
    out[name] = of(value, path);
  }

  json of(const json& value, const std::string& path) const {
    if (auto record = shape_.records.find(path); record != shape_.records.end()) {
      const auto& names = record->second;
      json out = json::object();
      if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (i < names.size()) put(out, names[i], value[i], path + "." + names[i]);
          else if (as_sent_) out[std::to_string(i)] = value[i];
        }
      } else if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
          if (std::ranges::find(names, key) != names.end()) put(out, key, field, path + "." + key);
          else if (as_sent_) out[key] = field;
        }
      }
      return out;
    }
    if (!value.is_array()) return value;
    json out = json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string item = path + "." + std::to_string(i);
      if (is_secret(item)) {
        secrets_[pointer_of(item)] = value[i];
        out.push_back(nullptr);
      } else {
        out.push_back(of(value[i], item));
      }
    }
    return out;
  }

  const detail::ReadShape& shape_;
  json& secrets_;
  bool as_sent_;
};

// The facts a row declares, from the request as the reader took it; null
// when none.
json declared_facts(const KeyedWrite& spec, const json& read) {
  json facts = json::object();
  auto keep = [&](const std::string& pointer) {
    if (pointer.empty()) return;
    const json::json_pointer at(pointer);
    if (read.contains(at)) facts[at] = read.at(at);
  };
  for (const std::string& pointer : spec.facts) keep(pointer);
  keep(spec.named);
  return facts.empty() ? json(nullptr) : facts;
}

// Reads a keyed row's arguments, noting what the reader took.
WriteBody read_keyed(const CommandTable::PrepareWrite& read_arguments, const json& args, detail::ReadShape& shape) {
  struct Noting {
    detail::ReadShape* saved = detail::reading;
    explicit Noting(detail::ReadShape& into) { detail::reading = &into; }
    ~Noting() { detail::reading = saved; }
  } noting(shape);
  return read_arguments(args);
}

// A keyed row's reading: its arguments, then its key; the body runs in one
// transaction, once per key. A caller that sends no key (the self-check, a
// test that asks for it; the page always sends one) asks for a new thing
// each time: the body runs as it is, in that one transaction, and a commit
// in doubt says to look before repeating.
CommandTable::Prepare keyed_prepare(const KeyedWrite& spec, CommandTable::PrepareWrite read_arguments) {
  return [spec, read_arguments = std::move(read_arguments)](const json& args) -> Body {
    detail::ReadShape shape;
    WriteBody body = read_keyed(read_arguments, args, shape);
    WriteRequest request;
    request.request = AsRead(shape, request.secrets, true).request(args);
    const json sent = take_at(request.request, spec.key);
    for (const std::string& pointer : spec.not_compared) take_at(request.request, pointer);
    json no_secrets;  // the same secrets again
    request.facts = declared_facts(spec, AsRead(shape, no_secrets, false).request(args));
    std::optional<AttemptKey> key;
    if (!sent.is_null()) {
      std::string path = spec.key.substr(1);
      std::ranges::replace(path, '/', '.');
      key = ArgKind<AttemptKey>::read(sent, path);
    }
    return [spec, key = std::move(key), request = std::move(request), body = std::move(body)](CallContext& call) {
      return call.run_write(spec, key, request, body);
    };
  };
}

// A search row's reading: its turn's name is read with the arguments (the
// dispatcher took the turn itself, in the order the calls came); a call whose
// turn was taken answers so, not with the cancelled statement's error.
CommandTable::Prepare search_prepare(CommandTable::Prepare read_arguments) {
  return [read_arguments = std::move(read_arguments)](const json& args) -> Body {
    Body body = read_arguments(args);
    (void)search_turn_name(args);
    return [body = std::move(body)](CallContext& call) -> Result<json> {
      Result<json> answer = body(call);
      if (!answer && call.turn && call.turn->superseded()) {
        take_db_trouble();
        return std::unexpected(call.superseded_search());
      }
      return answer;
    };
  };
}

}  // namespace

std::optional<std::string> search_turn_name(const json& args) {
  return read_argument<std::optional<std::string>>(args, Key("turn", TextRule{.max_chars = kTurnNameChars}));
}

void CommandTable::insert(RowSpec spec, Prepare prepare) {
  if (spec.guard.kind() == Guard::Kind::Permission &&
      (spec.guard.keys().empty() ||
       std::any_of(spec.guard.keys().begin(), spec.guard.keys().end(), [](const auto& k) { return k.empty(); })))
    throw std::logic_error("command " + spec.name + ": empty permission key");
  // The window's thread never waits for the database: a dropped link to a
  // server would freeze the whole window.
  if (spec.run == Run::Inline && spec.db != Db::None)
    throw std::logic_error("command " + spec.name + " runs on the window's thread and may not take the database");
  // The thread apart is one: a call that may wait on the pool would hold it.
  if (spec.run == Run::Apart && (spec.db == Db::Take || spec.guard.kind() != Guard::Kind::None))
    throw std::logic_error("command " + spec.name + " runs apart from the workers and may not wait for the database");
  // A key is its business's and user's, and is claimed in the database.
  if (spec.write.is_keyed() && (spec.guard.kind() == Guard::Kind::None || spec.db != Db::Take))
    throw std::logic_error("command " + spec.name + " is keyed and needs a session and the database");
  // A search's turns are a person's own, and its answer is in their words.
  if (spec.search && (spec.guard.kind() == Guard::Kind::None || spec.write.is_keyed()))
    throw std::logic_error("command " + spec.name + " is a search and needs a session, and writes nothing");
  if (spec.search) prepare = search_prepare(std::move(prepare));
  auto name = spec.name;
  RowInfo info{std::move(spec.name), spec.run, std::move(spec.guard), std::move(spec.write), spec.db, spec.search};
  auto [_, inserted] = rows_.try_emplace(name, Row{std::move(info), std::move(prepare)});
  if (!inserted) throw std::logic_error("command " + name + " registered twice");
}

void CommandTable::insert_keyed(RowSpec spec, PrepareWrite prepare) {
  KeyedWrite keyed = spec.write.keyed_spec();
  insert(std::move(spec), keyed_prepare(keyed, std::move(prepare)));
}

const CommandTable::Row* CommandTable::find(std::string_view name) const {
  auto found = rows_.find(std::string(name));
  return found == rows_.end() ? nullptr : &found->second;
}

std::vector<RowInfo> CommandTable::rows() const {
  std::vector<RowInfo> out;
  out.reserve(rows_.size());
  for (const auto& [_, row] : rows_) out.push_back(row.info);
  std::ranges::sort(out, {}, &RowInfo::name);
  return out;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kv::commands
