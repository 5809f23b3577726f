// What a screen's pending key recorded: asked when the screen is drawn again
// after a lost answer, a departure, a reload, a sign-out or a restart, by
// whoever is signed in then, so it can show what was recorded and end the
// key's life.
#include "commands/registry.hpp"
#include "i18n/catalogues.hpp"

namespace kv::commands {

namespace {

// Whoever of the key's business asks learns what it recorded: the next
// person signed in on the machine that kept it is told, and the random key,
// known only to that machine, is what gives the right to ask. Another
// business's key, an unknown one and one never committed all answer
// "not recorded".
Result<json> attempt_status(CallContext& call, AttemptKey key) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto stored = find_attempt(tx, session.org_id, key);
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
