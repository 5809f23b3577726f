// What a screen's pending key recorded: asked when the screen is drawn again
// after a lost answer, a departure or a reload, so it can show what was
// recorded and end the key's life.
#include "commands/registry.hpp"
#include "i18n/catalogues.hpp"

namespace kv::commands {

namespace {

// Only the key's own business and user learn what it recorded; anyone
// else's key, an unknown one and one never committed all answer "not recorded".
Result<json> attempt_status(CallContext& call, AttemptKey key) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto stored = find_attempt(tx, AttemptOwner{session.org_id, session.user_id}, key);
    if (!stored) return json{{"recorded", false}};
    const CommandTable::Row* row = command_table().find(stored->command);
    const KeyedWrite spec = row != nullptr && row->info.write.is_keyed() ? row->info.write.keyed_spec() : KeyedWrite{};
    json answer = stored->recorded.answer;
    if (spec.as_it_stands) {
      auto now = spec.as_it_stands(tx, stored->recorded);
      if (!now) return std::unexpected(now.error());
      answer = std::move(*now);
    }
    json out = json::object();
    out["recorded"] = true;
    out["command"] = stored->command;
    out["at"] = recorded_clock(stored->recorded);
    out["when"] = stored->recorded.when;
    out["answer"] = std::move(answer);
    out["words"] = recorded_sentence(tx, stored->command, stored->recorded, spec.words, spec.named, session.locale);
    return out;
  });
}

}  // namespace

void register_attempt_commands(CommandTable& table) {
  table.add({.name = "attempt_status", .guard = Guard::login(), .write = Write::none()}, {"attemptKey"},
            attempt_status);
}

}  // namespace kv::commands
