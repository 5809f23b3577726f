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

void CommandTable::insert(RowSpec spec, Prepare prepare) {
  if (spec.guard.kind() == Guard::Kind::Permission &&
      (spec.guard.keys().empty() ||
       std::any_of(spec.guard.keys().begin(), spec.guard.keys().end(), [](const auto& k) { return k.empty(); })))
    throw std::logic_error("command " + spec.name + ": empty permission key");
  // The window's thread never waits for the database: a dropped link to a
  // server would freeze the whole window.
  if (spec.run == Run::Inline && spec.db != Db::None)
    throw std::logic_error("command " + spec.name + " runs on the window's thread and may not take the database");
  auto name = spec.name;
  RowInfo info{std::move(spec.name), spec.run, std::move(spec.guard), spec.db};
  auto [_, inserted] = rows_.try_emplace(name, Row{std::move(info), std::move(prepare)});
  if (!inserted) throw std::logic_error("command " + name + " registered twice");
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
