// The dispatcher and its argument reader, without a database: a small table
// of probe commands, and the program's own table before the boot.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "commands/dispatch.hpp"
#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "i18n/catalogues.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using namespace kv::commands;
using kv::test::TempDir;

namespace {

// Read either as an object by name or as an array by position in read_fields order: [1,2000] gives
// product_id 1, quantity 2000, note null and discount 0.0. Its record_name is the "expected struct
// ProbeLine" in error texts.
struct ProbeLine {
  static constexpr std::string_view record_name = "struct ProbeLine";
  std::int64_t product_id = 0;
  std::int64_t quantity = 0;
  std::optional<std::string> note;
  double discount = 0;
};
// field demands the key, except that an optional may be absent. field_or_keep keeps the default
// when absent but still refuses null: "discount":null gives "expected number".
void read_fields(FieldReader& in, ProbeLine& line) {
  in.field("product_id", line.product_id);
  in.field("quantity", line.quantity);
  in.field("note", line.note);
  in.field_or_keep("discount", line.discount);
}

// Positionally [[],7,false] reads as lines empty, customer_id 7 and flag false; unknown keys such
// as "zz" are ignored.
struct ProbeInput {
  static constexpr std::string_view record_name = "struct ProbeInput";
  std::vector<ProbeLine> lines;
  std::optional<std::int64_t> customer_id;
  bool flag = true;
};
// lines is required, so {} fails with "input.lines: expected list", while an absent flag keeps
// true.
void read_fields(FieldReader& in, ProbeInput& input) {
  in.field("lines", input.lines);
  in.field("customer_id", input.customer_id);
  in.field_or_keep("flag", input.flag);
}

// Echoes what it read, so a test sees the typed values.
Result<json> probe(CallContext&, std::int64_t amount, std::optional<std::string> note, ProbeInput input) {
  // Each line is echoed as an array in reading order, so one dump comparison shows every typed
  // value.
  json lines = json::array();
  for (const auto& l : input.lines)
    lines.push_back({l.product_id, l.quantity, l.note ? json(*l.note) : json(nullptr), l.discount});
  return json{{"amount", amount},
              {"note", note ? json(*note) : json(nullptr)},
              {"lines", lines},
              {"customer_id", input.customer_id ? json(*input.customer_id) : json(nullptr)},
              {"flag", input.flag}};
}
// An exception that is not an AppError becomes the internal-error answer, with "boom" as its hint.
Result<json> throws_fault(CallContext&) { throw std::runtime_error("boom"); }
// A thrown user error reaches the caller unchanged.
Result<json> throws_user_error(CallContext&) { throw AppError::user("Falta el nombre."); }
// The answer ends in a lone UTF-8 lead byte, so it is not valid UTF-8 and the dispatcher answers
// with an error naming UTF-8.
Result<json> answers_bad_utf8(CallContext&) { return json(std::string("caf\xC3")); }
// Reaches here only after the permission guard passes, so the answer shows whose session it ran
// under.
Result<json> answers_session_name(CallContext& call) { return json(call.user().name); }
// Under Db::TryTake with no pool the body still runs and answers false; under the default database
// setting the call stops earlier with "db not ready".
Result<json> answers_pool_present(CallContext& call) { return json(call.pool != nullptr); }

// The key list must name exactly the body's parameters after CallContext, in order. add throws
// std::logic_error on a count mismatch or a repeated name.
CommandTable probe_table() {
  CommandTable t;
  t.add({.name = "probe", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {"amount", "note", "input"}, probe);
  t.add({.name = "fault", .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {}, throws_fault);
  t.add({.name = "user_fault", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {}, throws_user_error);
  t.add({.name = "bad_utf8", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None}, {}, answers_bad_utf8);
  // The unary plus turns the capture-less lambda into a function pointer. openingAmount is read
  // and type-checked before the guard runs, then ignored.
  t.add({.name = "guarded", .guard = Guard::permission("org.cash.manage"), .write = Write::none(), .db = Db::None}, {"openingAmount"},
        +[](CallContext& call, std::int64_t) { return answers_session_name(call); });
  // Login guard with the default database setting: no session gives "session expired"; a session
  // without a pool gives "db not ready".
  t.add({.name = "needs_db", .guard = Guard::login(), .write = Write::none()}, {}, answers_pool_present);
  t.add({.name = "maybe_db", .guard = Guard::none(), .write = Write::none(), .db = Db::TryTake}, {}, answers_pool_present);
  // code is bound to 3 characters by its own rule; tags use the default bound of 500 and the
  // record's note the multi-line bound of 2000.
  t.add({.name = "texts", .run = Run::Inline, .guard = Guard::none(), .write = Write::none(), .db = Db::None},
        {Key{"code", TextRule{.max_chars = 3}}, "tags", "input"},
        +[](CallContext&, std::string code, std::vector<std::string> tags, ProbeInput input) -> Result<json> {
          return json{{"code", code}, {"tags", tags.size()}, {"lines", input.lines.size()}};
        });
  // A failed connection is handed back as the answer; with a pool on a dead port that is the "db
  // unavailable" text.
  t.add({.name = "uses_db", .guard = Guard::none(), .write = Write::none()}, {},
        +[](CallContext& call) -> Result<json> {
          auto conn = call.connection();
          if (!conn) return std::unexpected(conn.error());
          return json(true);
        });
  return t;
}

// handled stays false only when dispatch refused the name; the default-constructed Outcome then
// carries no value or error.
struct Outcome {
  bool handled = false;
  bool ok = false;
  json value;
  std::string error;
};

// Each harness has its own temporary folder and state, with Spanish as the configured language.
// With no table, the dispatcher uses the program's own commands.
struct Harness {
  TempDir dir{"kv-dispatch"};
  std::shared_ptr<AppState> state;
  Runtime runtime{2, 2};
  std::unique_ptr<Dispatcher> dispatcher;

  explicit Harness(const CommandTable* table = nullptr) {
    AppConfig config = default_config();
    config.locale = "es";
    state = std::make_shared<AppState>(AppPaths::under(dir.path()), config);
    dispatcher = table ? std::make_unique<Dispatcher>(state, runtime, ShellHooks{}, *table)
                       : std::make_unique<Dispatcher>(state, runtime);
  }

  // Turns the callback reply into a blocking result. Only the first call of either callback
  // fulfils the promise; a second set_value would throw std::future_error.
  Outcome call(std::string_view name, const std::string& args_text) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // The lambdas hold shared copies of the counter and promise, so both stay alive as long as the
    // reply is kept.
    Reply reply{[=](json v) {
                  if (count->fetch_add(1) == 0) promise->set_value({true, true, std::move(v), {}});
                },
                [=](std::string e) {
                  if (count->fetch_add(1) == 0) promise->set_value({true, false, nullptr, std::move(e)});
                }};
    // An unknown name returns false at once and the future is never waited on; args_text must be
    // valid JSON for parse_strict.
    if (!dispatcher->dispatch(name, parse_strict(args_text), std::move(reply))) return {};
    return future.get();
  }
};

// Permissions are matched exactly and are case-sensitive, as the guard tests show; the locale
// picks the language of error texts.
Session session_with(std::vector<std::string> permissions, std::string locale) {
  Session s;
  s.user_id = 7;
  s.name = "Ana";
  s.org_id = 3;
  s.locale = std::move(locale);
  s.permissions = std::move(permissions);
  return s;
}

}  // namespace

TEST(ArgumentReader, ReadsKeysInParameterOrderWithTheirKinds) {
  const auto table = probe_table();
  Harness h(&table);
  struct Case {
    const char* args;
    const char* expected;  // an answer value as JSON, or the error text
  };
  // Keys are read in parameter order, so a missing amount is reported first even for [] or "x".
  // 5.0 is refused as an integer, and 9223372036854775808 is one past the int64 range, while
  // -9223372036854775808 fits.
  const Case cases[] = {
      {R"({"amount":5,"input":{"lines":[[1,2000],{"product_id":3,"quantity":-4,"zz":1,"note":"x","discount":2.5}]}})",
       R"({"amount":5,"note":null,"lines":[[1,2000,null,0.0],[3,-4,"x",2.5]],"customer_id":null,"flag":true})"},
      {R"({"amount":-9223372036854775808,"note":null,"input":[[],7,false]})",
       R"({"amount":-9223372036854775808,"note":null,"lines":[],"customer_id":7,"flag":false})"},
      {R"({})", "command probe missing required key amount"},
      {R"([])", "command probe missing required key amount"},
      {R"("x")", "command probe missing required key amount"},
      {R"({"note":5})", "command probe missing required key amount"},
      {R"({"amount":5})", "command probe missing required key input"},
      {R"({"amount":"5","input":{}})", "command probe invalid value for key amount: expected integer"},
      {R"({"amount":5.5})", "command probe invalid value for key amount: expected integer"},
      {R"({"amount":5.0})", "command probe invalid value for key amount: expected integer"},
      {R"({"amount":null})", "command probe invalid value for key amount: expected integer"},
      {R"({"amount":9223372036854775808})", "command probe invalid value for key amount: expected integer"},
      {R"({"amount":1,"note":3,"input":{}})", "command probe invalid value for key note: expected text"},
      {R"({"amount":1,"input":7})", "command probe invalid value for key input: expected struct ProbeInput"},
      {R"({"amount":1,"input":{}})", "command probe invalid value for key input.lines: expected list"},
      {R"({"amount":1,"input":{"lines":null}})", "command probe invalid value for key input.lines: expected list"},
      {R"({"amount":1,"input":{"lines":[{"product_id":3}]}})",
       "command probe invalid value for key input.lines.0.quantity: expected integer"},
      {R"({"amount":1,"input":{"lines":[[1,1],"x"]}})",
       "command probe invalid value for key input.lines.1: expected struct ProbeLine"},
      {R"({"amount":1,"input":{"lines":[{"product_id":3,"quantity":1,"discount":null}]}})",
       "command probe invalid value for key input.lines.0.discount: expected number"},
      {R"({"amount":1,"input":{"lines":[],"flag":null}})",
       "command probe invalid value for key input.flag: expected true or false"},
      {R"({"amount":1,"input":{"lines":[],"customer_id":"2"}})",
       "command probe invalid value for key input.customer_id: expected integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = h.call("probe", c.args);
    ASSERT_TRUE(out.handled);
    // Parsing and dumping the expected text gives it the same formatting as the answer, so 0.0 and
    // spacing compare equal.
    if (out.ok)
      EXPECT_EQ(out.value.dump(), parse_strict(c.expected).dump());
    else
      EXPECT_EQ(out.error, c.expected);
  }
}

TEST(ArgumentReader, KeyListMustMatchTheBody) {
  CommandTable t;
  // The body takes no keys but one is listed, so add throws before the table changes.
  EXPECT_THROW(t.add({.name = "x", .guard = Guard::none(), .write = Write::none()}, {"a"}, throws_fault), std::logic_error);
  t.add({.name = "x", .guard = Guard::none(), .write = Write::none()}, {}, throws_fault);
  // The same name a second time is refused even though the key list is now right.
  EXPECT_THROW(t.add({.name = "x", .guard = Guard::none(), .write = Write::none()}, {}, throws_fault), std::logic_error);
}

TEST(Dispatcher, AnswersWhateverTheBodyDoes) {
  const auto table = probe_table();
  Harness h(&table);
  struct Case {
    const char* name;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"fault", false, "Ocurrió un error interno. Revisa el registro de la aplicación. (boom)"},
      {"user_fault", false, "Falta el nombre."},
      {"maybe_db", true, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = h.call(c.name, "{}");
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.ok, c.ok);
    // A failed call compares its error text, a successful one its dumped value: maybe_db answers
    // false without a pool.
    EXPECT_EQ(out.ok ? out.value.dump() : out.error, c.expected);
  }
  auto bad = h.call("bad_utf8", "{}");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("UTF-8"), std::string::npos) << bad.error;
}

// Checks run in this order: arguments, then the guard (session, then permission), then the
// database.
TEST(Dispatcher, ArgumentsThenGuardThenDatabase) {
  const auto table = probe_table();
  Harness h(&table);
  const auto expired = i18n::t("es", "auth.session_expired");
  // With no session at all, a missing or wrongly typed key is still reported before "session
  // expired".
  EXPECT_EQ(h.call("guarded", "{}").error, "command guarded missing required key openingAmount");
  EXPECT_EQ(h.call("guarded", R"({"openingAmount":"1"})").error,
            "command guarded invalid value for key openingAmount: expected integer");
  EXPECT_EQ(h.call("guarded", R"({"openingAmount":1})").error, expired);
  EXPECT_EQ(h.call("needs_db", "{}").error, expired);

  // "org.CASH.manage" does not match "org.cash.manage", and the refusal comes in the session's
  // English.
  h.state->set_session(session_with({"org.CASH.manage"}, "en"));
  EXPECT_EQ(h.call("guarded", R"({"openingAmount":1})").error, "Not allowed");
  EXPECT_EQ(h.call("needs_db", "{}").error, i18n::t("en", "common.db_not_ready"));
  h.state->set_session(session_with({"org.cash.manage"}, "es"));
  // With the exact permission the guard passes and the body answers the session's user name.
  auto passed = h.call("guarded", R"({"openingAmount":1})");
  EXPECT_TRUE(passed.ok);
  EXPECT_EQ(passed.value, "Ana");
}

TEST(Dispatcher, NamesMatchExactly) {
  Harness h;
  // Case, surrounding spaces, a prefix, an extra suffix and the empty name all go unhandled.
  for (const char* name : {"APP_STATUS", "app_status ", " app_status", "App_status", "", "app_statu", "cash_open2"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(h.call(name, "{}").handled);
  }
  EXPECT_TRUE(h.call("app_status", "{}").handled);
}

// Only with both keys present and well typed does auth_login reach the database and get "db not
// ready".
TEST(SessionCommands, ArgumentErrorsComeBeforeTheDatabase) {
  Harness h;
  EXPECT_EQ(h.call("auth_login", R"({"email":"a@b.do"})").error, "command auth_login missing required key password");
  EXPECT_EQ(h.call("auth_login", R"({"email":1,"password":"x"})").error,
            "command auth_login invalid value for key email: expected text");
  EXPECT_EQ(h.call("auth_login", R"({"email":"a@b.do","password":"x"})").error,
            i18n::t("es", "common.db_not_ready"));
  EXPECT_EQ(h.call("app_set_locale", "{}").error, "command app_set_locale missing required key locale");
}

TEST(SessionCommands, SetLocaleSavesTheLanguageAndSwitchesTheSession) {
  Harness h;
  struct Case {
    const char* given;
    const char* stored;
  };
  // "fr" and "EN" are not accepted languages and are stored as "es"; each call also rewrites the
  // config file, which is read back.
  for (auto [given, stored] : {Case{"fr", "es"}, Case{"EN", "es"}, Case{"en", "en"}, Case{"es", "es"}}) {
    SCOPED_TRACE(given);
    auto out = h.call("app_set_locale", json{{"locale", given}}.dump());
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.value.is_null());
    EXPECT_EQ(h.state->config().locale, stored);
    EXPECT_EQ(load_config(h.state->paths().config_file)->locale, stored);
  }
  // With a session, the switch also changes its locale, so status and permission errors turn
  // English.
  h.state->set_session(session_with({}, "es"));
  ASSERT_TRUE(h.call("app_set_locale", R"({"locale":"en"})").ok);
  EXPECT_EQ(h.state->current_session()->locale, "en");
  EXPECT_EQ(h.call("app_status", "{}").value["locale"], "en");
  EXPECT_EQ(h.state->require_permission({"org.cash.manage"}).error().message(), "Not allowed");

  // config.json cannot be written (a folder holds its staging file's name):
  // the language is used, and the answer says that it was not kept.
  std::filesystem::create_directory(h.state->paths().config_file.string() + ".tmp");
  // The error comes in Spanish because the session already switched before the save failed.
  EXPECT_EQ(h.call("app_set_locale", R"({"locale":"es"})").error, i18n::t("es", "common.language_not_saved"));
  EXPECT_EQ(h.state->current_session()->locale, "es");
  // The file still holds the "en" written by the earlier call.
  EXPECT_EQ(load_config(h.state->paths().config_file)->locale, "en");
}

// Holding any one listed permission is enough; an upper-case copy of a listed one does not count.
TEST(SessionCommands, AnyOneOfTheGuardKeysLetsTheCallerIn) {
  Harness h;
  const std::vector<std::string> sales = {"org.sales.view", "org.sales.create"};
  for (const auto& held : sales) {
    h.state->set_session(session_with({held}, "en"));
    EXPECT_TRUE(h.state->require_permission(sales).has_value()) << held;
  }
  h.state->set_session(session_with({"org.reports.view", "ORG.SALES.VIEW"}, "en"));
  EXPECT_EQ(h.state->require_permission(sales).error().message(), "Not allowed");
}

TEST(SessionCommands, SessionAndLogoutWithoutDatabase) {
  Harness h;
  // No session gives a null answer, not an error.
  EXPECT_TRUE(h.call("auth_session", "{}").value.is_null());
  h.state->set_session(session_with({"org.sales.view"}, "en"));
  auto session = h.call("auth_session", "{}");
  EXPECT_EQ(session.value, to_json(*h.state->current_session()));
  // A second logout, already without a session, still answers null successfully.
  for (int i = 0; i < 2; ++i) {
    auto out = h.call("auth_logout", "{}");
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.value.is_null());
    EXPECT_FALSE(h.state->current_session());
  }
}

TEST(SessionCommands, StatusFollowsTheBootPhases) {
  Harness h;
  struct Case {
    const char* phase;
    const char* message;
    bool ready;
    bool failed;
  };
  const Case phases[] = {
      {"starting", "Iniciando…", false, false},
      {"locating", "Localizando PostgreSQL…", false, false},
      {"initdb", "Creando la base de datos por primera vez…", false, false},
      {"migrating", "Actualizando el esquema…", false, false},
      {"connecting", "Conectando…", false, false},
      {"ready", "", true, false},
      {"failed", "conectando a 127.0.0.1:5499/kvpos como kvpos: rechazado", false, true},
  };
  // The status echoes phase, message and flags. With no pool, needs_setup and database stay null.
  for (const auto& p : phases) {
    SCOPED_TRACE(p.phase);
    StartupStatus status = StartupStatus::make(p.phase, p.message);
    status.ready = p.ready;
    status.failed = p.failed;
    h.state->set_status(status);
    auto out = h.call("app_status", "{}");
    ASSERT_TRUE(out.ok) << out.error;
    json expected = {{"phase", p.phase},
                     {"message", p.message},
                     {"ready", p.ready},
                     {"failed", p.failed},
                     {"needs_setup", nullptr},  // no pool: not determined
                     {"mode", "embedded"},
                     {"cloud_url", h.state->config().cloud_url},
                     {"version", KV_VERSION},
                     {"locale", "es"},
                     {"has_session", false},
                     {"data_dir", h.state->paths().data_dir.string()},
                     {"database", nullptr}};
    EXPECT_EQ(out.value.dump(), expected.dump());
  }
  // Cloud mode changes only the reported mode; needs_setup stays null without a pool.
  AppConfig cloud = h.state->config();
  cloud.mode = ConfigMode::Cloud;
  h.state->replace_config(cloud);
  auto out = h.call("app_status", "{}");
  EXPECT_EQ(out.value["mode"], "cloud");
  EXPECT_TRUE(out.value["needs_setup"].is_null());
}

// Every text the reader takes is checked before the guard: control
// characters, and a bound in characters (a key's own, or the default).
TEST(ArgumentReader, RefusesControlCharactersAndOverlongTexts) {
  const auto table = probe_table();
  Harness h(&table);
  const std::string chars = i18n::t("es", "validation.text_chars");
  // The length error names the bound that was passed: 3 for code, 500 by default, 2000 for a
  // multi-line note.
  auto longer = [](std::size_t n) { return i18n::t_with("es", "validation.text_max", {{"n", std::to_string(n)}}); };
  auto many = [](const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string what;
    json args;
    std::string error;  // empty: read
  };
  // The smallest valid input, so each case varies only the text under test.
  const json none = json{{"lines", json::array()}};
  // One-line texts allow a tab but refuse NUL, bell, line feed, DEL, U+202E and U+2028; a
  // multi-line note allows line breaks, direction marks and separators but not NUL. Bounds count
  // characters: "ñññ" is 6 bytes and passes 3; 500 "é" is 1000 bytes and passes 500.
  const Case cases[] = {
      {"plain", json{{"code", "ab"}, {"tags", json::array({"x"})}, {"input", none}}, ""},
      {"NUL in a key's text", json{{"code", std::string("a\0b", 3)}, {"tags", json::array()}, {"input", none}}, chars},
      {"tab (blank space) in a one-line text", json{{"code", "a\tb"}, {"tags", json::array()}, {"input", none}}, ""},
      {"bell in a one-line text", json{{"code", "a\ab"}, {"tags", json::array()}, {"input", none}}, chars},
      {"line feed in a one-line text", json{{"code", "a\nb"}, {"tags", json::array()}, {"input", none}}, chars},
      {"DEL in a list item", json{{"code", "a"}, {"tags", json::array({"ok", "b\x7f"})}, {"input", none}}, chars},
      {"right-to-left override in a one-line text", json{{"code", "a\u202Eb"}, {"tags", json::array()}, {"input", none}},
       chars},
      {"line separator in a list item", json{{"code", "a"}, {"tags", json::array({"caja\u2028total"})}, {"input", none}},
       chars},
      {"direction marks and separators in a record's note (multi-line)",
       json{{"code", "a"}, {"tags", json::array()},
            {"input", {{"lines", json::array({json::array({1, 2, "\u202Euno\u2028dos\u2066"})})}}}},
       ""},
      {"line feed in a record's note (multi-line)",
       json{{"code", "a"}, {"tags", json::array()}, {"input", {{"lines", json::array({json::array({1, 2, "uno\ndos\r\n\t"})})}}}}, ""},
      {"NUL in a record's note",
       json{{"code", "a"}, {"tags", json::array()}, {"input", {{"lines", json::array({json::array({1, 2, std::string("a\0", 2)})})}}}}, chars},
      {"own bound: 3 characters of two bytes", json{{"code", "ñññ"}, {"tags", json::array()}, {"input", none}}, ""},
      {"own bound passed", json{{"code", "abcd"}, {"tags", json::array()}, {"input", none}}, longer(3)},
      {"default bound", json{{"code", "a"}, {"tags", json::array({many("é", 500)})}, {"input", none}}, ""},
      {"default bound passed", json{{"code", "a"}, {"tags", json::array({many("é", 501)})}, {"input", none}}, longer(500)},
      {"multi-line bound passed",
       json{{"code", "a"}, {"tags", json::array()}, {"input", {{"lines", json::array({json::array({1, 2, many("x", 2001)})})}}}}, longer(2000)},
  };
  // An empty expected error means the call must succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = h.call("texts", c.args.dump());
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.ok, c.error.empty());
  }
  // In the user's language.
  h.state->set_session(session_with({}, "en"));
  // Same text over the bound, now refused in the session's English.
  EXPECT_EQ(h.call("texts", R"({"code":"abcd","tags":[],"input":{"lines":[]}})").error,
            i18n::t_with("en", "validation.text_max", {{"n", "3"}}));
}

// A server that does not answer: the status says so and keeps answering; a
// command gets the outage message, not the internal error.
TEST(SessionCommands, AnAbsentServerIsReportedNotFailed) {
  // Both harnesses get the same unreachable pool: the program's table is used for status and the
  // probe table for a body that asks for a connection.
  const auto table = probe_table();
  Harness probes(&table);
  Harness h;
  for (Harness* each : {&probes, &h}) {
    AppConfig config = each->state->config();
    config.db.port = 1;  // nothing listens there
    each->state->set_pool(db::Pool::create(db::db_client_config(config.db, "nadie", "x", "nada"), 2));
    StartupStatus ready = StartupStatus::make("ready", "");
    ready.ready = true;
    each->state->set_status(ready);
  }
  // An unreachable server still gives a successful status that reports the database as "down",
  // with needs_setup undetermined.
  auto status = h.call("app_status", "{}");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["database"], "down");
  EXPECT_TRUE(status.value["needs_setup"].is_null());
  EXPECT_EQ(probes.call("uses_db", "{}").error, i18n::t("es", "common.db_unavailable"));
}
