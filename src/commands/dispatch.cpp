#include "commands/dispatch.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "commands/search_seats.hpp"
#include "db/pool.hpp"
#include "files/output_file.hpp"
#include "i18n/catalogues.hpp"
#include "log/log.hpp"

namespace kv {
namespace {

using commands::CallContext;
using commands::CommandTable;
using commands::Db;
using commands::Guard;
using commands::SearchSeats;

// Sends the one answer of a call; a second attempt is dropped.
class Answer {
 public:
  explicit Answer(Reply reply) : reply_(std::move(reply)) {}
  void ok(json value) {
    if (!answered_.exchange(true)) reply_.ok(std::move(value));
  }
  void fail(std::string text, Refusal refusal = Refusal::None) {
    if (!answered_.exchange(true)) reply_.fail(Failure{std::move(text), std::string(refusal_word(refusal))});
  }

 private:
  Reply reply_;
  std::atomic<bool> answered_{false};
};

Result<void> pass_guard(const Guard& guard, AppState& state, CallContext& call) {
  Result<Session> session;
  switch (guard.kind()) {
    case Guard::Kind::None:
      return {};
    case Guard::Kind::Login:
      session = state.session();
      break;
    case Guard::Kind::Permission:
      session = state.require_permission(guard.keys());
      break;
  }
  if (!session) return std::unexpected(session.error());
  call.session = std::move(*session);
  return {};
}

Result<void> take_pool(Db db, AppState& state, CallContext& call) {
  switch (db) {
    case Db::None:
      return {};
    case Db::TryTake:
      call.pool = state.pool();
      return {};
    case Db::Take: {
      auto pool = state.db();
      if (!pool) return std::unexpected(pool.error());
      call.pool = std::move(*pool);
      return {};
    }
  }
  return {};
}

// A command that sends nothing to the database runs only for a member who
// still stands too: one request asks. The others ask with their first
// request (see db_conn). Without a pool there is no database to ask. An
// inline command asks nothing: it runs on the window's thread, which never
// waits for the database (the table lets no inline row take it), and gives
// out nothing of the business's.
Result<void> check_member(const commands::RowInfo& row, AppState& state, const CallContext& call) {
  if (row.run == commands::Run::Inline) return {};
  if (row.db != Db::None || !call.session || !call.session->member_roles) return {};
  auto pool = state.pool();
  if (!pool) return {};
  auto conn = db::db_conn(*pool, db::RequestContext::of(*call.session));
  if (!conn) return std::unexpected(conn.error());
  return {};
}

// A value that cannot be written as JSON (text that is not UTF-8) answers the
// writer's message rather than failing in the transport. Only a value the
// walk doubts is written out here, to learn that message: the transport
// writes every answer anyway, and writing a long list twice cost nearly as
// much as building it.
void answer_value(Answer& answer, json value) {
  if (!writes_as_json(value)) {
    try {
      (void)value.dump();
    } catch (const std::exception& e) {
      answer.fail(e.what());
      return;
    }
  }
  answer.ok(std::move(value));
}

// The words for a full disk: the folder whose disk it is, or the database
// server's own disk when the database is not ours.
std::string disk_full_text(AppState& state, const std::string& folder) {
  if (!folder.empty()) return i18n::t_with(state.locale(), "common.disk_full", {{"dir", folder}});
  if (state.config().mode == ConfigMode::Embedded)
    return i18n::t_with(state.locale(), "common.disk_full", {{"dir", state.paths().data_dir.string()}});
  return i18n::t(state.locale(), "common.server_disk_full");
}

// The member was paused, lost a role or was deleted: the session ends here,
// unless someone else has logged in meanwhile.
void end_session_of(AppState& state, std::int64_t user_id) {
  auto current = state.current_session();
  if (current && current->user_id == user_id) state.set_session(std::nullopt);
}

// A failure the database caused (server away, no free connection, a
// statement or lock past its limit, a full disk, a member no longer
// admitted) or a file that found its disk full is logged whole and answered
// in the user's words; anything else goes out as into_invoke_error makes it.
void answer_error(Answer& answer, AppState& state, AppError error, std::optional<std::int64_t> user_id) {
  DbTrouble trouble = take_db_trouble();
  if (error.is_user()) {
    answer.fail(error.message(), error.refusal());
    return;
  }
  // A server that went away with its disk full (it cannot write its journal) is a full disk too.
  if (trouble == DbTrouble::Unreachable && state.config().mode == ConfigMode::Embedded &&
      files::no_space_left(state.paths().pgdata))
    trouble = DbTrouble::DiskFull;
  if (trouble == DbTrouble::None && error.full_disk_folder().empty()) {
    answer.fail(into_invoke_error(std::move(error)));
    return;
  }
  log::error("Kestrova::error", "error de la base de datos: {}", error.full_text());
  if (!error.full_disk_folder().empty() || trouble == DbTrouble::DiskFull) {
    answer.fail(disk_full_text(state, error.full_disk_folder()));
    return;
  }
  // Stored or not, nobody here knows: a plain "try again" could record it twice.
  if (trouble == DbTrouble::InDoubt) {
    answer.fail(i18n::t(state.locale(), "common.commit_in_doubt"));
    return;
  }
  if (trouble == DbTrouble::SessionEnded) {
    if (user_id) end_session_of(state, *user_id);
    answer.fail(i18n::t(state.locale(), "auth.session_expired"));
    return;
  }
  answer.fail(i18n::t(state.locale(), trouble == DbTrouble::Unreachable ? "common.db_unavailable" : "common.db_busy"));
}

// Arguments, guard, database, body, answer: in this order, answering once.
void run_entry(const CommandTable::Row& row, AppState& state, Runtime& runtime, const ShellHooks& hooks,
               const json& args, std::shared_ptr<db::SearchTurn> turn, Answer& answer) {
  const std::string& name = row.info.name;
  take_db_trouble();  // a note left on this thread by an earlier command
  std::optional<std::int64_t> user_id;  // the guard's session's, once the guard has let the call in
  try {
    commands::Body body;
    try {
      body = row.prepare(args);
    } catch (const commands::ArgumentError& e) {
      answer.fail(commands::argument_error_text(name, e, state.locale()));
      return;
    }
    CallContext call{name, state, runtime, hooks, std::nullopt, nullptr, std::move(turn)};
    auto admitted = pass_guard(row.info.guard, state, call);
    if (call.session) user_id = call.session->user_id;
    if (admitted) admitted = take_pool(row.info.db, state, call);
    if (admitted) admitted = check_member(row.info, state, call);
    if (!admitted) {
      answer_error(answer, state, std::move(admitted.error()), user_id);
      return;
    }
    auto result = body(call);
    if (result)
      answer_value(answer, std::move(*result));
    else
      answer_error(answer, state, std::move(result.error()), user_id);
  } catch (const std::exception& e) {
    auto error = from_exception(e);
    // A fault, not an answer the body chose: say which command before the chain.
    if (!error.is_user()) log::error("Kestrova::error", "el comando {} lanzó una excepción", name);
    answer_error(answer, state, std::move(error), user_id);
  } catch (...) {
    log::error("Kestrova::error", "el comando {} lanzó una excepción", name);
    answer.fail(into_invoke_error(AppError::internal("excepción desconocida")));
  }
}

// The turn of a search call: its command, the person signed in and the
// field that asks. Taken as the call comes, so turns follow the order the
// page asked in whichever worker runs first. A call without a name, or
// nobody signed in (the guard refuses it), takes none.
std::shared_ptr<db::SearchTurn> take_turn(const std::string& command, const json& args, AppState& state) {
  std::optional<std::string> name;
  try {
    name = commands::search_turn_name(args);
  } catch (const commands::ArgumentError&) {
    return nullptr;  // the entry answers it
  }
  auto session = state.current_session();
  if (!name || !session) return nullptr;
  return db::search_turns().next(fmt::format("{}/{}/{}/{}", command, session->org_id, session->user_id, *name));
}

// A search that left without running: a newer one took its turn, or it was
// not under way within the pool's wait. Answered on whatever thread found
// it, never through a worker.
void refuse_search(AppState& state, Answer& answer, SearchSeats::Refusal why) {
  auto session = state.current_session();
  const std::string lang = session ? session->locale : state.locale();
  if (why == SearchSeats::Refusal::Superseded) {
    answer.fail(i18n::t(lang, "common.search_superseded"));
    return;
  }
  log::warn("Kestrova::db", "una búsqueda esperó {} ms sin empezar", db::kPoolWait.count());
  answer.fail(i18n::t(lang, "common.db_busy"));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, Runtime& runtime, ShellHooks hooks)
    : Dispatcher(std::move(state), runtime, std::move(hooks), commands::command_table()) {}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, Runtime& runtime, ShellHooks hooks,
                       const commands::CommandTable& table)
    : state_(std::move(state)),
      runtime_(runtime),
      hooks_(std::move(hooks)),
      table_(&table),
      seats_(SearchSeats::create(runtime, SearchSeats::seats_for(runtime), db::kPoolWait)) {}

bool Dispatcher::dispatch(std::string_view name, json args, Reply reply) {
  const CommandTable::Row* row = table_->find(name);
  if (row == nullptr) return false;
  if (row->info.run == commands::Run::Inline) {
    Answer answer(std::move(reply));
    run_entry(*row, *state_, runtime_, hooks_, args, nullptr, answer);
    return true;
  }
  std::shared_ptr<db::SearchTurn> turn;
  if (row->info.search) turn = take_turn(row->info.name, args, *state_);
  auto answer = std::make_shared<Answer>(std::move(reply));
  // The task owns the call; nobody waits for it, and only a newer search of
  // its turn cancels it.
  auto task = [row, state = state_, &runtime = runtime_, hooks = hooks_, args = std::move(args), turn, answer] {
    run_entry(*row, *state, runtime, hooks, args, turn, *answer);
  };
  if (row->info.run == commands::Run::Apart) {
    runtime_.spawn_apart(std::move(task));
    return true;
  }
  if (!row->info.search) {
    runtime_.spawn(std::move(task));
    return true;
  }
  seats_->enter({std::move(turn), std::move(task),
                 [state = state_, answer](SearchSeats::Refusal why) { refuse_search(*state, *answer, why); }});
  return true;
}

}  // namespace kv
