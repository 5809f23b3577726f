// Through the dispatcher against a real cluster: the guard of every command,
// login and logout with their attempt and audit rows, the status command and
// real backups.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include <pqxx/transaction>

#include "commands/registry.hpp"
#include "i18n/catalogues.hpp"
#include "pg/backup.hpp"
#include "services/audit.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using kv::commands::Db;
using kv::commands::Guard;
using kv::commands::Run;
using kv::test::call;
using kv::test::Outcome;
using kv::test::TestCluster;

namespace {

// ---- fixtures, written with the superuser connection -----------------------------

struct Fixture {
  // Superuser connection, so fixture writes and read-backs run outside any business's row-level
  // view.
  test::AdminDb db;

  // Inserts a business in its own transaction. The slug is the name plus "-slug", and settings
  // always hold tax_rate 18, which the login test later expects to see in the session.
  std::int64_t business(const std::string& name, const std::string& status = "ACTIVE") {
    return db.write([&](pqxx::work& tx) {
      return test::insert_business(
          tx, {.name = name, .slug = name + "-slug", .status = status, .settings = {{"tax_rate", 18}}});
    });
  }
  // Inserts a store named "Tienda " plus its code; an inactive store can still be a membership's
  // default.
  std::int64_t store(std::int64_t org, const std::string& code, bool is_default, bool active = true) {
    return db.write([&](pqxx::work& tx) {
      return test::insert_store(
          tx, {.org = org, .name = "Tienda " + code, .code = code, .is_default = is_default, .is_active = active});
    });
  }
  // Stores the hash of `password`, so login calls can use the plain text.
  std::int64_t user(const std::string& email, const std::string& password, bool active = true,
                    const std::string& locale = "es") {
    return db.write([&](pqxx::work& tx) {
      return test::insert_user(tx, {.email = email,
                                    .name = "Usuario " + email,
                                    .password_hash = test::password_hash_of(password),
                                    .is_active = active,
                                    .locale = locale});
    });
  }
  // `default_store` may be empty, which leaves the membership without a default store.
  std::int64_t member(std::int64_t org, std::int64_t user_id, std::optional<std::int64_t> default_store,
                      const std::string& role) {
    return db.write([&](pqxx::work& tx) {
      return test::insert_membership(tx, {.org = org, .user = user_id, .default_store = default_store, .role = role});
    });
  }
  // `count` expects a single integer result; `rows` returns the whole result for column checks.
  std::int64_t count(const std::string& sql, const auto&... params) { return db.id(sql, params...); }
  pqxx::result rows(const std::string& sql, const auto&... params) { return db.exec(sql, params...); }
};

// Commands run through the dispatcher with `call`, against the shared cluster's live state.
class Commands : public ::testing::Test {
 protected:
  // Wipes the data, logs out and forces the "es" locale, so the expected messages can be taken
  // from the Spanish catalogue. The session is cleared here because the state outlives each test.
  void SetUp() override {
    TestCluster::shared().reset_data();
    auto& state = *TestCluster::shared().state();
    state.set_session(std::nullopt);
    AppConfig config = state.config();
    config.locale = "es";
    state.replace_config(config);
  }
  AppState& state() { return *TestCluster::shared().state(); }
  Fixture fx;
};

// ---- the whole command table ------------------------------------------------------------

struct Expected {
  // The kind of guard the command's row must declare.
  Guard::Kind kind;
  std::vector<std::string> keys;  // any one lets the caller in
  // `run` and `db` must match the row's own values exactly.
  Run run;
  Db db;
};

// Built from scratch on every call. Each name maps to its guard kind, its permission keys, how it
// runs and how it takes the database; anything not given explicitly is `Run::Spawned` with
// `Db::Take`.
std::map<std::string, Expected> expected_table() {
  std::map<std::string, Expected> t;
  // Assigns by name, so listing a name twice keeps the later entry.
  auto add = [&](std::initializer_list<const char*> names, Guard::Kind kind, std::vector<std::string> keys = {},
                 Run run = Run::Spawned, Db db = Db::Take) {
    for (const char* n : names) t[n] = Expected{kind, keys, run, db};
  };
  using K = Guard::Kind;
  // The status answers whatever holds the workers.
  add({"app_status"}, K::None, {}, Run::Apart, Db::TryTake);
  add({"auth_logout"}, K::None, {}, Run::Spawned, Db::TryTake);
  // These need neither a login nor the database and run inline.
  add({"app_set_locale", "auth_session", "data_use_embedded", "app_retry_start"}, K::None, {}, Run::Inline, Db::None);
  add({"settings_defaults"}, K::Login, {}, Run::Inline, Db::None);
  add({"app_restart"}, K::Permission, {"org.settings.manage"}, Run::Inline, Db::None);
  // Login and first setup must be reachable with no session.
  add({"auth_login", "app_setup_business"}, K::None);
  add({"categories_list", "profile_get", "profile_update", "profile_password", "global_search", "attempt_status"},
      K::Login);
  // Both keys are listed, so a caller holding either one may read sales.
  add({"sale_get", "sales_list"}, K::Permission, {"org.sales.view", "org.sales.create"});
  add({"dashboard_stats"}, K::Permission, {"org.dashboard.view"});
  add({"pos_quote", "pos_checkout", "pos_search", "pos_scan", "pos_customers", "sale_settle", "pos_bootstrap", "customer_payment"},
      K::Permission, {"org.sales.create"});
  add({"sale_void"}, K::Permission, {"org.sales.void"});
  add({"daily_report", "report_run", "report_excel"}, K::Permission, {"org.reports.view"});
  add({"report_catalogue"}, K::Permission, {"org.reports.view"}, Run::Inline, Db::None);
  add({"payment_kinds"}, K::Login, {}, Run::Inline, Db::None);
  add({"cash_open", "cash_status", "cash_close"}, K::Permission, {"org.cash.manage"});
  add({"products_list", "product_get", "catalogue_figures"}, K::Permission, {"org.products.view"});
  add({"product_save", "product_delete"}, K::Permission, {"org.products.manage"});
  add({"category_save", "category_delete"}, K::Permission, {"org.categories.manage"});
  add({"inventory_list", "inventory_movements", "inventory_products", "stock_deliveries"}, K::Permission,
      {"org.inventory.view"});
  add({"inventory_move"}, K::Permission, {"org.inventory.manage"});
  add({"counts_list", "count_create", "count_get", "count_save", "count_apply"}, K::Permission,
      {"org.inventory.count"});
  add({"customers_list", "customer_get", "receivables", "customer_limits"}, K::Permission, {"org.customers.view"});
  add({"customer_save", "customer_delete"}, K::Permission, {"org.customers.manage"});
  add({"data_info", "settings_get", "settings_save", "stores_list", "store_save", "payment_methods_list",
       "payment_method_save"},
      K::Permission, {"org.settings.manage"});
  // Spawned but `Db::None`: these do their own work without a pooled connection.
  add({"data_save_mode", "data_test_connection", "backup_now"}, K::Permission, {"org.settings.manage"},
      Run::Spawned, Db::None);
  add({"audit_list"}, K::Permission, {"org.audit.view"});
  add({"users_list", "user_save", "user_toggle"}, K::Permission, {"org.users.manage"});
  add({"ncf_list", "ncf_save", "ncf_delete"}, K::Permission, {"org.fiscal.manage"});
  return t;
}

// Sets `value` at a dotted path ("input.name"), making objects on the way.
void set_path(json& root, const std::string& path, json value) {
  // Walks the path one segment at a time with a pointer into the tree. For "input.name" it steps
  // into `root["input"]`, then assigns `name` there, which gives {"input":{"name":value}} on an
  // empty root.
  json* at = &root;
  std::size_t start = 0;
  for (std::size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
    auto& next = (*at)[path.substr(start, dot - start)];
    // A segment that already holds a scalar is replaced by an object. A placeholder 0 set earlier
    // for "input" can therefore grow children later.
    if (!next.is_object()) next = json::object();
    at = &next;
  }
  (*at)[path.substr(start)] = std::move(value);
}

// Maps the type words in the argument reader's error messages to a value of that type; any word
// not listed gets an empty object.
json sample_of(const std::string& kind) {
  if (kind == "text") return "x";
  if (kind == "integer" || kind == "number") return 1;
  if (kind == "true or false") return true;
  if (kind == "list") return json::array();
  return json::object();  // a record
}

// Calls `name` with arguments grown from its own argument errors until the
// reader accepts them; answers the first answer that is not an argument error.
Outcome call_with_valid_arguments(const std::string& name) {
  // The command name is placed into both patterns, so only errors about this command are
  // recognised.
  const std::regex missing("^command " + name + " missing required key (.+)$");
  const std::regex invalid("^command " + name + " invalid value for key (.+): expected (.+)$");
  json args = json::object();
  // Each failed read adds or corrects one key, and the bound of 100 stops a command whose errors
  // never converge.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Outcome out = call(name, args);
    std::smatch m;
    // A non-argument error, such as the expired-session or forbidden message, returns at once;
    // that error is what the guard test compares.
    if (out.ok) return out;
    // A missing key gets a 0 placeholder. If 0 is the wrong type, the next call reports it as
    // invalid and it is replaced by a sample of the expected kind; `attemptKey` is given a fixed
    // UUID-shaped string.
    if (std::regex_match(out.error, m, missing))
      set_path(args, m[1], 0);
    else if (std::regex_match(out.error, m, invalid))
      set_path(args, m[1], m[1] == "attemptKey" ? json("7b0c4f3e-2a1d-4c5e-9f00-000000000001") : sample_of(m[2]));
    else
      return out;
  }
  // Returns an empty outcome after recording the failure, so the caller's comparison fails as
  // well.
  ADD_FAILURE() << name << ": arguments never accepted";
  return {};
}

TEST_F(Commands, EveryRowHasItsGuard) {
  const auto expected = expected_table();
  // The count makes a missing or extra entry in the expected table visible on its own.
  ASSERT_EQ(expected.size(), 76u);
  std::set<std::string> all_keys;
  // The union of every key in the table; it is used to give a session every permission except the
  // row's.
  for (const auto& [_, e] : expected) all_keys.insert(e.keys.begin(), e.keys.end());
  const auto expired = i18n::t("es", "auth.session_expired");

  // Every registered row is checked against the table, both for its declared guard and for how the
  // guard behaves when the command is called.
  for (const auto& row : commands::command_table().rows()) {
    SCOPED_TRACE(row.name);
    auto it = expected.find(row.name);
    ASSERT_NE(it, expected.end()) << "a command that the table does not list";
    const Expected& e = it->second;
    EXPECT_EQ(row.guard.kind(), e.kind);
    EXPECT_EQ(row.guard.keys(), e.keys);
    EXPECT_EQ(row.run, e.run);
    EXPECT_EQ(row.db, e.db);
    // Unguarded commands have nothing to refuse, so the calls below are skipped for them.
    if (e.kind == Guard::Kind::None) continue;

    // With no session, every guarded command must answer the Spanish session-expired message set
    // in SetUp.
    state().set_session(std::nullopt);
    EXPECT_EQ(call_with_valid_arguments(row.name).error, expired);
    // Login-guarded rows stop here; only permission rows are called again with a session.
    if (e.kind != Guard::Kind::Permission) continue;
    // Every permission but the row's; a key differing in letter case does not count.
    for (const char* locale : {"en", "es"}) {
      Session s;
      s.user_id = 1;
      s.org_id = 1;
      s.locale = locale;
      for (const auto& k : all_keys)
        if (std::find(e.keys.begin(), e.keys.end(), k) == e.keys.end()) s.permissions.push_back(k);
      // "org.sales.view" becomes "ORG.sales.view", so the session holds a near-match that must not
      // satisfy the guard.
      for (const auto& k : e.keys) s.permissions.push_back(std::string(k).replace(0, 3, "ORG"));
      state().set_session(s);
      EXPECT_EQ(call_with_valid_arguments(row.name).error, i18n::t(locale, "common.forbidden"));
    }
  }
  // Leaves no made-up session behind for later code in this test.
  state().set_session(std::nullopt);
}

TEST_F(Commands, EveryRegisteredCommandIsKnown) {
  // Families register as they are built; none may add a name outside the table.
  std::string unknown;
  // Reports every stray name together instead of stopping at the first one.
  for (const auto& row : commands::command_table().rows())
    if (!expected_table().contains(row.name)) unknown += " " + std::string(row.name);
  EXPECT_EQ(unknown, "") << "rows for commands that do not exist";
}

// ---- login and logout ------------------------------------------------------------------

TEST_F(Commands, LoginChecksTheCredentialsAndRecordsTheAttempt) {
  auto org = fx.business("Colmado Ana");
  auto main_store = fx.store(org, "PRIN", true);
  auto ana = fx.user("Ana.Perez@Colmado.do", "clave-de-ana-1");
  fx.member(org, ana, main_store, "owner");
  // An inactive user with a correct password, used to separate "disabled" from "bad credentials".
  auto off = fx.user("inactivo@colmado.do", "clave-de-pedro", false);
  fx.member(org, off, main_store, "cashier");

  struct Case {
    const char* what;
    const char* email;
    const char* password;
    // Deltas in `core.login_attempts` that this case must cause.
    const char* error_key;  // null: logged in
    int failed_attempts;
    int good_attempts;
  };
  const Case cases[] = {
      // Recorded like a wrong password, so that pausing repeated failures does not tell which accounts exist.
      {"unknown e-mail", "nadie@colmado.do", "clave-de-ana-1", "auth.invalid_credentials", 1, 0},
      {"wrong password", "ana.perez@colmado.do", "clave-de-ana-2", "auth.invalid_credentials", 1, 0},
      {"inactive user, right password", "inactivo@colmado.do", "clave-de-pedro", "auth.account_disabled", 0, 0},
      {"blanks and capitals", "  ANA.perez@COLMADO.do\t", "clave-de-ana-1", nullptr, 0, 1},
  };
  // Cases run in order on the same data, so counts are taken as differences before and after each
  // call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before_failed = fx.count("SELECT count(*) FROM core.login_attempts WHERE NOT success");
    auto before_good = fx.count("SELECT count(*) FROM core.login_attempts WHERE success");
    auto out = call("auth_login", json{{"email", c.email}, {"password", c.password}});
    if (c.error_key) {
      EXPECT_EQ(out.error, i18n::t("es", c.error_key));
      EXPECT_FALSE(state().current_session());
    } else {
      ASSERT_TRUE(out.ok) << out.error;
      // The answer is exactly the stored session serialized, not a separate view of it.
      EXPECT_EQ(out.value, to_json(*state().current_session()));
      EXPECT_EQ(out.value["user_id"], ana);
      // The stored e-mail keeps its original capitals even though the login matched a lower-cased,
      // trimmed input.
      EXPECT_EQ(out.value["email"], "Ana.Perez@Colmado.do");
      EXPECT_EQ(out.value["store_id"], main_store);
      EXPECT_EQ(out.value["is_owner"], true);
      EXPECT_EQ(out.value["settings"], json({{"tax_rate", 18}}));
      // The fixture business has no tax id, so the field is present but null.
      EXPECT_TRUE(out.value["org_rnc"].is_null());
      auto permissions = out.value["permissions"].get<std::vector<std::string>>();
      // An owner's permission list comes back sorted and includes fiscal management.
      EXPECT_TRUE(std::is_sorted(permissions.begin(), permissions.end()));
      EXPECT_TRUE(std::count(permissions.begin(), permissions.end(), "org.fiscal.manage"));
    }
    EXPECT_EQ(fx.count("SELECT count(*) FROM core.login_attempts WHERE NOT success") - before_failed,
              c.failed_attempts);
    EXPECT_EQ(fx.count("SELECT count(*) FROM core.login_attempts WHERE success") - before_good, c.good_attempts);
  }
  // Attempts are recorded under the trimmed, lower-cased e-mail. The disabled user's address never
  // appears, since that case records no attempt.
  EXPECT_EQ(fx.count("SELECT count(*) FROM core.login_attempts WHERE email NOT IN ('ana.perez@colmado.do', "
                     "'nadie@colmado.do')"),
            0);
  // Only the successful login stamps `last_login_at`, and it stamps Ana's row.
  EXPECT_EQ(fx.count("SELECT count(*) FROM core.users WHERE last_login_at IS NOT NULL"), 1);
  EXPECT_EQ(fx.count("SELECT count(*) FROM core.users WHERE id = $1 AND last_login_at IS NOT NULL", ana), 1);
  // Failed and disabled logins write no audit event; only the one success does.
  auto events = fx.rows("SELECT organization_id, actor_type, actor_id, verb, entity_type, entity_id, before IS NULL, "
                        "after IS NULL, context::text FROM audit.events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0].as<std::int64_t>(), org);
  EXPECT_EQ(events[0][1].as<std::string>(), "user");
  EXPECT_EQ(events[0][2].as<std::int64_t>(), ana);
  EXPECT_EQ(events[0][3].as<std::string>(), "user.login");
  EXPECT_EQ(events[0][4].as<std::string>(), "user");
  // `entity_id` is text, so the numeric user id is compared in string form.
  EXPECT_EQ(events[0][5].as<std::string>(), std::to_string(ana));
  EXPECT_TRUE(events[0][6].as<bool>() && events[0][7].as<bool>());
  // The context is read back as jsonb text, which PostgreSQL prints with a space after the colon.
  EXPECT_EQ(events[0][8].as<std::string>(), R"({"channel": "desktop"})");
}

TEST_F(Commands, SessionTakesTheUsersLanguageAndAWorkingStore) {
  auto org = fx.business("Ferretería");
  // An inactive, non-default store that is then set as Ana's membership default.
  auto closed = fx.store(org, "CERR", false, false);
  auto fallback = fx.store(org, "SEG", false);
  auto main_store = fx.store(org, "PRIN", true);
  auto ana = fx.user("ana@ferreteria.do", "clave-de-ana-1", true, "en");
  fx.member(org, ana, closed, "cashier");
  auto out = call("auth_login", json{{"email", "ana@ferreteria.do"}, {"password", "clave-de-ana-1"}});
  ASSERT_TRUE(out.ok) << out.error;
  // Although a non-default active store exists, the session falls back to the store marked
  // default.
  EXPECT_EQ(out.value["store_id"], main_store) << "the inactive default store gives way to the business's default";
  EXPECT_EQ(out.value["locale"], "en");
  // Membership as cashier does not make the user an owner.
  EXPECT_EQ(out.value["is_owner"], false);
  (void)fallback;

  // No business: the message comes in the user's language.
  fx.user("bob@ferreteria.do", "clave-de-bob-1", true, "en");
  // Bob has no membership, so the password is accepted but login stops with the no-business
  // message in his "en" locale.
  out = call("auth_login", json{{"email", "bob@ferreteria.do"}, {"password", "clave-de-bob-1"}});
  EXPECT_EQ(out.error, i18n::t("en", "auth.no_business"));
}

TEST_F(Commands, LogoutTwiceIsHarmless) {
  auto org = fx.business("Colmado");
  auto store = fx.store(org, "PRIN", true);
  auto ana = fx.user("ana@colmado.do", "clave-de-ana-1");
  fx.member(org, ana, store, "owner");
  ASSERT_TRUE(call("auth_login", json{{"email", "ana@colmado.do"}, {"password", "clave-de-ana-1"}}).ok);
  // The second logout has no session, yet it still answers ok with a null value.
  for (int i = 0; i < 2; ++i) {
    auto out = call("auth_logout", json::object());
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.value.is_null());
    EXPECT_FALSE(state().current_session());
  }
  // Only the first logout wrote an event: it is tied to the user and business and has a null
  // context.
  EXPECT_EQ(fx.count("SELECT count(*) FROM audit.events WHERE verb = 'user.logout' AND actor_id = $1 AND "
                     "organization_id = $2 AND entity_id = $3 AND context IS NULL",
                     ana, org, std::to_string(ana)),
            1);
  // After logout, asking for the session gives null rather than an error.
  EXPECT_TRUE(call("auth_session", json::object()).value.is_null());
}

// ---- status -----------------------------------------------------------------------------

TEST_F(Commands, StatusSaysWhetherABusinessExists) {
  // On an empty database the status reports ready with the database up, but setup still needed.
  auto status = call("app_status", json::object());
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["phase"], "ready");
  EXPECT_EQ(status.value["needs_setup"], true);
  EXPECT_EQ(status.value["database"], "up");
  // A business with status DELETED does not count as existing.
  fx.business("Cerrado", "DELETED");
  EXPECT_EQ(call("app_status", json::object()).value["needs_setup"], true);
  fx.business("Abierto");
  EXPECT_EQ(call("app_status", json::object()).value["needs_setup"], false);
}

// ---- audit ------------------------------------------------------------------------------

TEST_F(Commands, AuditEventsStoreAbsentValuesAsNull) {
  auto org = fx.business("Colmado");
  auto pool = TestCluster::shared().state()->pool();
  // Opens a pooled connection scoped to the business, so its reads see only that business's rows.
  auto conn = db::db_conn(*pool, db::RequestContext{org, std::nullopt, false});
  ASSERT_TRUE(conn);
  AuditEvent event{.organization_id = org, .verb = "category.saved", .entity_type = "category",
                   .after = json{{"name", "Bebidas"}, {"price", "9.50"}}};
  ASSERT_TRUE(audit_event(**conn, event));
  // An event without an organization is still accepted and stored.
  ASSERT_TRUE(audit_event(**conn, AuditEvent{.verb = "user.logout", .entity_type = "user"}));
  {
    // `pqxx::work` rolls back on destruction without `commit()`, so this event is discarded.
    pqxx::work tx(**conn);
    ASSERT_TRUE(audit_event_tx(tx, AuditEvent{.organization_id = org, .verb = "sale.completed", .entity_type = "sale"}));
    // Not committed: the row goes with the transaction.
  }
  auto rows = fx.rows("SELECT organization_id IS NULL, actor_id IS NULL, entity_id IS NULL, before IS NULL, "
                      "after::text, context IS NULL FROM audit.events ORDER BY id");
  // Only the two committed events remain; the rolled-back one left nothing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0][0].as<bool>());
  EXPECT_TRUE(rows[0][1].as<bool>() && rows[0][2].as<bool>() && rows[0][3].as<bool>() && rows[0][5].as<bool>());
  EXPECT_EQ(rows[0][4].as<std::string>(), R"({"name": "Bebidas", "price": "9.50"})");
  EXPECT_TRUE(rows[1][0].as<bool>()) << "an event of no business keeps a NULL organization";
  // An absent `after` is stored as SQL NULL, not as JSON null.
  EXPECT_TRUE(rows[1][4].is_null());
  // The business's own view (row-level security) does not show it.
  pqxx::nontransaction seen(**conn);
  // Through the business-scoped connection, the event with no organization is hidden, so only one
  // row is counted.
  EXPECT_EQ(seen.exec("SELECT count(*) FROM audit.events")[0][0].as<std::int64_t>(), 1);
}

// ---- backups ------------------------------------------------------------------------------

TEST_F(Commands, AutomaticBackupWritesARealDump) {
  auto& s = state();
  auto bin = s.pg_bin();
  ASSERT_TRUE(bin);
  std::filesystem::create_directories(s.paths().backups);
  // The job's completion callback fulfils this promise, so the test waits for the real dump
  // instead of sleeping.
  std::promise<void> finished;
  start_auto_backup(TestCluster::shared().runtime(),
                    AutoBackupJob{s.paths().backups, *bin, s.config().db, [&] { finished.set_value(); }},
                    std::chrono::seconds(0));
  finished.get_future().wait();
  auto files = list_backups(s.paths().backups);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // The file name is the fixed prefix, eight digits, a dash and six digits, ending in ".backup".
  EXPECT_TRUE(std::regex_match((*files)[0].path.filename().string(),
                               std::regex(R"(kestrova-\d{8}-\d{6}\.backup)")));
  EXPECT_GT(std::filesystem::file_size((*files)[0].path), 0u);
  // PostgreSQL custom-format archives begin with the magic bytes "PGDMP".
  EXPECT_EQ(kv::test::read_text((*files)[0].path).substr(0, 5), "PGDMP") << "a custom-format dump";
  std::size_t entries = 0;
  // Counts every entry in the backup directory, so a leftover temporary file would fail the test.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(s.paths().backups)) ++entries;
  EXPECT_EQ(entries, 1u) << "nothing but the dump is left behind";
}

}  // namespace
