// The first run, through the dispatcher as the front end calls it: status
// before and after, the business and everything seeded with it, refusals that
// leave nothing behind, slugs, and concurrent setups.
#include <gtest/gtest.h>

#include <memory>

#include <pqxx/transaction>

#include "db/pool.hpp"
#include "services/password.hpp"
#include "services/provision.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::call;
using kv::test::Outcome;
using kv::test::TestCluster;

namespace {

// The exact refusal text for a second setup. Both the second-setup test and the parallel test
// compare it verbatim, so any change to the service's wording must be mirrored here.
constexpr const char* kAlreadySetUp = "Este equipo ya tiene un negocio configurado.";

// Builds the dispatcher's argument object {"input": {...}} with the four required fields. Each
// entry of extra replaces or adds a key, so a test can blank one field (name " \t ") or add
// optional ones such as rnc or locale.
json business(std::string email, json extra = json::object()) {
  // Seven ñ (14 bytes) are refused as shorter than 8 in the refusal test while this passes, so the
  // minimum is counted in characters, not bytes.
  json input = {{"name", "Colmado Doña Ana"}, {"owner_name", "Ana"}, {"owner_email", std::move(email)},
                {"password", "ñáéíóúüç"}};  // 8 characters in 16 bytes
  // Assigning into input overwrites a default of the same key rather than adding a duplicate.
  for (auto& [key, value] : extra.items()) input[key] = value;
  return json{{"input", input}};
}

// Reads through the superuser connection: what is really stored.
class Db {
 public:
  pqxx::result rows(const std::string& sql) { return admin_.exec(sql); }
  pqxx::row row(const std::string& sql) { return admin_.row(sql); }
  // Runs count(*) on the named table; callers pass only the fixed table names below.
  std::int64_t count(const std::string& table) { return admin_.id("SELECT count(*) FROM " + table); }
  void run(const std::string& sql) { admin_.exec(sql); }
  // Rows of every table a setup writes.
  std::vector<std::int64_t> footprint() {
    // The table order is fixed, so two footprints compare element by element. Equal footprints
    // before and after a call mean it added or left no row in any table a setup writes.
    std::vector<std::int64_t> out;
    for (const char* table : {"core.organizations", "core.stores", "core.users", "core.org_memberships",
                              "core.member_roles", "pos.payment_methods", "pos.categories", "pos.store_counters",
                              "audit.events"})
      out.push_back(count(table));
    return out;
  }

 private:
  test::AdminDb admin_;
};

// The cluster is shared by every test, so each test starts from emptied data and no signed-in
// session. Status, footprint and session checks start from that known point.
class AppSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster.reset_data();
    cluster.state()->set_session(std::nullopt);
  }
  // Writes a locale into the application config before a setup, so a test can see the setup
  // replace it: "es" before, "en" given, "en" after. An ASSERT inside this helper returns only
  // from the helper, not from the test.
  void set_configured_locale(const std::string& locale) {
    ASSERT_TRUE(cluster.state()->update_config([&](AppConfig& c) { c.locale = locale; }));
  }
  // Reads the config file from disk, not the in-memory state, to show the locale was persisted. If
  // loading fails it records a failed expectation and returns a default AppConfig, so the
  // comparisons fail instead of dereferencing nothing.
  AppConfig saved_config() {
    auto config = load_config(cluster.state()->paths().config_file);
    EXPECT_TRUE(config);
    return config ? *config : AppConfig{};
  }

  TestCluster& cluster = TestCluster::shared();
  Db db;
};

TEST_F(AppSetup, FreshDatabaseNeedsSetup) {
  auto status = call("app_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["needs_setup"], true);
  EXPECT_EQ(status.value["has_session"], false);
}

TEST_F(AppSetup, CreatesTheBusinessFromTrimmedInputAndSignsTheOwnerIn) {
  set_configured_locale("es");
  // Every text field is padded with spaces and the email is mixed case, to show what is trimmed,
  // what is lowered and what is kept exactly.
  auto done = call("app_setup_business",
                   json{{"input",
                         {{"name", "  Colmado Doña Ana  "},
                          {"owner_name", "  Ana Pérez "},
                          {"owner_email", "  ANA.Pérez@Colmado.DO  "},
                          {"password", " clave segura "},
                          {"rnc", " 1-01-12345-6 "},
                          {"phone", "  809-555-0101 "},
                          {"business_type", " colmado "},
                          {"locale", "en"},
                          {"fiscal_enabled", true}}}});
  ASSERT_TRUE(done.ok) << done.error;

  auto org = db.row("SELECT id, name, slug, rnc, business_type, phone, email, status, locale, currency, settings::text "
                    "FROM core.organizations");
  const auto org_id = org["id"].as<std::int64_t>();
  EXPECT_EQ(org["name"].as<std::string>(), "Colmado Doña Ana");
  // The slug is the trimmed name lowered, with ñ folded to n and spaces turned into hyphens:
  // "Colmado Doña Ana" becomes "colmado-dona-ana".
  EXPECT_EQ(org["slug"].as<std::string>(), "colmado-dona-ana");
  EXPECT_EQ(org["rnc"].as<std::string>(), "1-01-12345-6");
  EXPECT_EQ(org["business_type"].as<std::string>(), "colmado");
  EXPECT_EQ(org["phone"].as<std::string>(), "809-555-0101");
  // The email is trimmed and lowered, including the accented capital (É becomes é), and the
  // business stores the owner's email.
  EXPECT_EQ(org["email"].as<std::string>(), "ana.pérez@colmado.do");
  EXPECT_EQ(org["status"].as<std::string>(), "ACTIVE");
  EXPECT_EQ(org["locale"].as<std::string>(), "en");
  EXPECT_EQ(org["currency"].as<std::string>(), "DOP");
  // The seeded defaults, with fiscal_enabled taken from the input.
  const nlohmann::json expected_settings = {
      {"allow_negative_stock", true}, {"fiscal_enabled", true},   {"low_stock_alerts", true},
      {"receipt_footer", "¡Gracias por su compra!"},               {"receipt_size", "80mm"},
      {"tax_included", true},         {"tax_name", "ITBIS"},      {"tax_rate", 18.0}};
  // Compared as parsed JSON, so the key order and spacing of settings::text do not matter.
  EXPECT_EQ(nlohmann::json::parse(org["settings"].as<std::string>()), expected_settings);

  auto store = db.row("SELECT id, organization_id, name, code, phone, is_default, "
                      "(SELECT count(*) FROM pos.store_counters c WHERE c.store_id = s.id) AS counters "
                      "FROM core.stores s");
  const auto store_id = store["id"].as<std::int64_t>();
  EXPECT_EQ(store["organization_id"].as<std::int64_t>(), org_id);
  EXPECT_EQ(store["name"].as<std::string>(), "Colmado Doña Ana");
  EXPECT_EQ(store["code"].as<std::string>(), "PRIN");
  EXPECT_EQ(store["phone"].as<std::string>(), "809-555-0101");
  EXPECT_TRUE(store["is_default"].as<bool>());
  EXPECT_EQ(store["counters"].as<int>(), 1);

  auto user = db.row("SELECT id, email, name, phone, password_hash, locale, password_changed_at IS NOT NULL AS stamped "
                     "FROM core.users");
  const auto user_id = user["id"].as<std::int64_t>();
  EXPECT_EQ(user["email"].as<std::string>(), "ana.pérez@colmado.do");
  EXPECT_EQ(user["name"].as<std::string>(), "Ana Pérez");
  EXPECT_EQ(user["phone"].as<std::string>(), "809-555-0101");
  EXPECT_EQ(user["locale"].as<std::string>(), "en");
  EXPECT_TRUE(user["stamped"].as<bool>());
  // The password is not trimmed: the stored hash verifies the padded text and rejects the trimmed
  // one.
  EXPECT_TRUE(verify_password(" clave segura ", user["password_hash"].as<std::string>()));
  EXPECT_FALSE(verify_password("clave segura", user["password_hash"].as<std::string>()));

  auto membership = db.row("SELECT m.organization_id, m.user_id, m.title, m.default_store_id, r.key, r.scope, "
                           "r.organization_id IS NULL AS system_role FROM core.org_memberships m "
                           "JOIN core.member_roles mr ON mr.membership_id = m.id "
                           "JOIN core.roles r ON r.id = mr.role_id");
  EXPECT_EQ(membership["organization_id"].as<std::int64_t>(), org_id);
  EXPECT_EQ(membership["user_id"].as<std::int64_t>(), user_id);
  EXPECT_EQ(membership["title"].as<std::string>(), "Propietario");
  EXPECT_EQ(membership["default_store_id"].as<std::int64_t>(), store_id);
  EXPECT_EQ(membership["key"].as<std::string>(), "owner");
  EXPECT_EQ(membership["scope"].as<std::string>(), "org");
  // The membership points at the shared system owner role (organization_id NULL), not at a copy
  // made for this business.
  EXPECT_TRUE(membership["system_role"].as<bool>());

  std::vector<std::string> methods;
  // concat_ws joins the columns with '|' and booleans print as t or f. The leading t shows each
  // seeded row belongs to the new business; ORDER BY id shows the order in which they were
  // inserted.
  for (const auto& r : db.rows("SELECT concat_ws('|', organization_id = " + std::to_string(org_id) +
                               ", key, name, kind, opens_drawer, requires_reference, sort, is_active) "
                               "FROM pos.payment_methods ORDER BY id"))
    methods.push_back(r[0].as<std::string>());
  EXPECT_EQ(methods, (std::vector<std::string>{"t|efectivo|Efectivo|CASH|t|f|10|t",
                                               "t|tarjeta|Tarjeta|CARD|f|t|20|t",
                                               "t|transferencia|Transferencia|TRANSFER|f|t|30|t",
                                               "t|credito|Crédito|CREDIT|f|f|40|t"}));
  std::vector<std::string> categories;
  for (const auto& r : db.rows("SELECT concat_ws('|', organization_id = " + std::to_string(org_id) +
                               ", name, color, sort) FROM pos.categories ORDER BY id"))
    categories.push_back(r[0].as<std::string>());
  EXPECT_EQ(categories, (std::vector<std::string>{"t|General|#6c757d|10", "t|Ofertas|#dc3545|20"}));

  auto audit = db.row("SELECT organization_id, actor_type, actor_id, verb, entity_type, entity_id, before IS NULL AS "
                      "no_before, after::text, context IS NULL AS no_context FROM audit.events");
  EXPECT_EQ(audit["organization_id"].as<std::int64_t>(), org_id);
  EXPECT_EQ(audit["actor_type"].as<std::string>(), "user");
  EXPECT_EQ(audit["actor_id"].as<std::int64_t>(), user_id);
  EXPECT_EQ(audit["verb"].as<std::string>(), "business.created");
  EXPECT_EQ(audit["entity_type"].as<std::string>(), "organization");
  // entity_id is stored as text, so it is compared with the id's decimal string.
  EXPECT_EQ(audit["entity_id"].as<std::string>(), std::to_string(org_id));
  EXPECT_TRUE(audit["no_before"].as<bool>());
  EXPECT_TRUE(audit["no_context"].as<bool>());
  EXPECT_EQ(nlohmann::json::parse(audit["after"].as<std::string>()),
            (nlohmann::json{
                {"channel", "desktop"}, {"name", "Colmado Doña Ana"}, {"owner", "ana.pérez@colmado.do"}}));

  // The answer is the owner's session, and it is the process's session now.
  const json& session = done.value;
  // The expected list is not alphabetical, so this pins the order in which the session's keys come
  // out.
  std::vector<std::string> keys;
  for (auto& [key, _] : session.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "name", "email", "org_id", "org_name", "org_rnc", "store_id",
                                            "store_name", "locale", "permissions", "settings", "is_owner"}));
  EXPECT_EQ(session["user_id"], user_id);
  EXPECT_EQ(session["email"], "ana.pérez@colmado.do");
  EXPECT_EQ(session["org_id"], org_id);
  EXPECT_EQ(session["org_rnc"], "1-01-12345-6");
  EXPECT_EQ(session["store_id"], store_id);
  EXPECT_EQ(session["locale"], "en");
  EXPECT_EQ(session["is_owner"], true);
  // Re-parsed as nlohmann::json so it compares with expected_settings, which is of that type.
  EXPECT_EQ(nlohmann::json::parse(session["settings"].dump()), expected_settings);
  std::vector<std::string> owner_permissions;
  // The session's permissions must equal the system owner role's permission keys, without
  // duplicates and sorted by key.
  for (const auto& r : db.rows("SELECT DISTINCT p.key FROM core.roles r JOIN core.role_permissions rp ON rp.role_id = "
                               "r.id JOIN core.permissions p ON p.id = rp.permission_id WHERE r.key = 'owner' AND "
                               "r.scope = 'org' AND r.organization_id IS NULL ORDER BY p.key"))
    owner_permissions.push_back(r[0].as<std::string>());
  // Keeps the next check from passing with two empty lists.
  EXPECT_FALSE(owner_permissions.empty());
  EXPECT_EQ(session["permissions"].get<std::vector<std::string>>(), owner_permissions);
  auto current = cluster.state()->current_session();
  ASSERT_TRUE(current);
  EXPECT_EQ(to_json(*current), session);

  // The language is remembered for messages before the next login.
  EXPECT_EQ(cluster.state()->config().locale, "en");
  EXPECT_EQ(saved_config().locale, "en");
  auto status = call("app_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["needs_setup"], false);
  EXPECT_EQ(status.value["has_session"], true);
  EXPECT_EQ(status.value["locale"], "en");
}

TEST_F(AppSetup, DefaultsAndASecondSetupIsRefusedChangingNothing) {
  set_configured_locale("en");
  // An rnc of spaces alone is trimmed to nothing and stored as NULL, the same as an absent one.
  auto first = call("app_setup_business", business("ana@colmado.do", {{"rnc", "   "}}));
  ASSERT_TRUE(first.ok) << first.error;
  // An absent language is Spanish everywhere; absent fiscal numbering is off.
  auto org = db.row("SELECT o.rnc IS NULL AS no_rnc, o.phone IS NULL AS no_phone, o.locale, u.locale AS user_locale, "
                    "o.settings->>'fiscal_enabled' AS fiscal FROM core.organizations o, core.users u");
  EXPECT_TRUE(org["no_rnc"].as<bool>());
  EXPECT_TRUE(org["no_phone"].as<bool>());
  EXPECT_EQ(org["locale"].as<std::string>(), "es");
  EXPECT_EQ(org["user_locale"].as<std::string>(), "es");
  // The ->> operator returns the JSON boolean as the text "false".
  EXPECT_EQ(org["fiscal"].as<std::string>(), "false");
  // The config said "en" before this setup, so the setup rewrote it to the business's language.
  EXPECT_EQ(saved_config().locale, "es");
  EXPECT_EQ(first.value["org_rnc"], nullptr);

  // Taken after the first setup, so the comparison shows the refused second setup wrote nothing.
  const auto before = db.footprint();
  auto second = call("app_setup_business", business("otro@colmado.do", {{"name", "Otro"}}));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, kAlreadySetUp);
  EXPECT_EQ(db.footprint(), before);
  auto current = cluster.state()->current_session();
  ASSERT_TRUE(current);
  // The refused setup did not replace the first owner's session.
  EXPECT_EQ(current->email, "ana@colmado.do");
}

TEST_F(AppSetup, LanguageOtherThanEnglishIsStoredAsSpanish) {
  set_configured_locale("en");
  // Any locale other than "en" falls back to "es" in the answer, both tables and the saved config.
  auto done = call("app_setup_business", business("ana@colmado.do", {{"locale", "fr'--"}}));
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value["locale"], "es");
  EXPECT_EQ(db.row("SELECT locale FROM core.organizations")[0].as<std::string>(), "es");
  EXPECT_EQ(db.row("SELECT locale FROM core.users")[0].as<std::string>(), "es");
  EXPECT_EQ(saved_config().locale, "es");
}

TEST_F(AppSetup, RefusalsLeaveNothingBehind) {
  // ASCII, so its 129 characters are also 129 bytes.
  const std::string too_long(kMaxPasswordChars + 1, 'x');
  struct Case {
    json args;
    std::string error;
  };
  // The first six are the service's own checks, worded in Spanish unless the input's locale is
  // "en". The last four fail while decoding the arguments, and their English messages name the key
  // path and the expected type.
  const std::vector<Case> cases = {
      {business("a@b.do", {{"name", " \t "}}), "Completa los campos obligatorios."},
      {business("a@b.do", {{"owner_name", ""}, {"locale", "en"}}), "Please fill in the required fields."},
      {business("   "), "Completa los campos obligatorios."},
      {business("a@b.do", {{"password", "ñññññññ"}}), "La contraseña debe tener al menos 8 caracteres."},
      {business("a@b.do", {{"password", too_long}}), "La contraseña no puede tener más de 128 caracteres."},
      {business("a@b.do", {{"password", too_long}, {"locale", "en"}}),
       "The password cannot be longer than 128 characters."},
      {json{{"input", "Colmado"}},
       "command app_setup_business invalid value for key input: expected struct NewBusiness"},
      {json::object(), "command app_setup_business missing required key input"},
      {json{{"input", {{"name", "X"}, {"owner_name", "Y"}, {"owner_email", "a@b.do"}}}},
       "command app_setup_business invalid value for key input.password: expected text"},
      {business("a@b.do", {{"fiscal_enabled", "sí"}}),
       "command app_setup_business invalid value for key input.fiscal_enabled: expected true or false"},
  };
  const auto before = db.footprint();
  // All cases run against the same starting footprint, so one comparison at the end covers them
  // all.
  for (const auto& c : cases) {
    auto outcome = call("app_setup_business", c.args);
    EXPECT_FALSE(outcome.ok) << c.args.dump();
    EXPECT_EQ(outcome.error, c.error) << c.args.dump();
  }
  EXPECT_EQ(db.footprint(), before);
  EXPECT_FALSE(cluster.state()->current_session());
}

TEST_F(AppSetup, TakenEmailRollsEverythingBackAndTheNextTryPasses) {
  // Inserted directly as superuser with the lowered email. The padded, uppercase input matches it
  // only after trimming and lowering.
  db.run("INSERT INTO core.users (email, name, password_hash) VALUES ('ana@colmado.do', 'Otra', 'x')");
  const auto before = db.footprint();
  auto refused = call("app_setup_business", business("  ANA@Colmado.do "));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Ya existe una cuenta con ese correo.");
  EXPECT_EQ(db.footprint(), before);
  EXPECT_FALSE(cluster.state()->current_session());

  auto next = call("app_setup_business", business("nueva@colmado.do"));
  ASSERT_TRUE(next.ok) << next.error;
  // The slug has no number, so the refused attempt left no organization holding
  // "colmado-dona-ana".
  EXPECT_EQ(db.row("SELECT slug FROM core.organizations")[0].as<std::string>(), "colmado-dona-ana");
}

TEST_F(AppSetup, AFailureAfterTheFirstRowsRollsEverythingBack) {
  // Without the system owner role the setup fails after the business, its
  // store and its owner were inserted.
  db.run("UPDATE core.roles SET key = 'owner-hidden' WHERE key = 'owner' AND organization_id IS NULL");
  const auto before = db.footprint();
  auto failed = call("app_setup_business", business("ana@colmado.do"));
  // Restored right after the call and before any check, so the renamed role does not outlast this
  // test.
  db.run("UPDATE core.roles SET key = 'owner' WHERE key = 'owner-hidden' AND organization_id IS NULL");
  EXPECT_FALSE(failed.ok);
  // rfind with position 0 equals 0 only when the message starts with this text; any detail after
  // it is allowed.
  EXPECT_EQ(failed.error.rfind("Ocurrió un error interno.", 0), 0u) << failed.error;
  EXPECT_EQ(db.footprint(), before);
  EXPECT_FALSE(cluster.state()->current_session());
  EXPECT_TRUE(call("app_status").value["needs_setup"]);
}

// Beyond the first business (the self-test's and any later one), a taken slug
// gets the next free number after the same base.
TEST_F(AppSetup, TakenSlugsGetTheNextNumber) {
  // Calls provision_business directly in its own transaction on a platform-context connection, not
  // through the dispatcher. More than one business can be created this way, so slug collisions can
  // be tested.
  auto provision = [&](const std::string& name, const std::string& email) {
    auto conn = db::db_conn(*cluster.state()->pool(), db::RequestContext::platform());
    EXPECT_TRUE(conn);
    pqxx::work tx(**conn);
    NewBusiness input{.name = name, .owner_name = "Ana", .owner_email = email, .password = "clave-segura"};
    auto created = provision_business(tx, cluster.runtime(), input);
    EXPECT_TRUE(created) << created.error().full_text();
    tx.commit();
    return db.row("SELECT slug FROM core.organizations WHERE id = " + std::to_string(created->org_id))[0]
        .as<std::string>();
  };
  // A name of 50 letters gives a slug cut to 48. With "-2" it is 50 characters, so the suffix is
  // added after the cut.
  const std::string fifty(50, 'a'), forty_eight(48, 'a');
  EXPECT_EQ(provision("Colmado Doña Ana", "a1@x.do"), "colmado-dona-ana");
  // Punctuation is dropped and case folded, so this name shares the base slug and takes the next
  // number, 2.
  EXPECT_EQ(provision("¡Colmado DOÑA Ana!", "a2@x.do"), "colmado-dona-ana-2");
  // Runs of spaces give a single hyphen, so the base repeats again and takes 3.
  EXPECT_EQ(provision("Colmado  Dona  Ana", "a3@x.do"), "colmado-dona-ana-3");
  EXPECT_EQ(provision(fifty, "a4@x.do"), forty_eight);
  EXPECT_EQ(provision(fifty, "a5@x.do"), forty_eight + "-2");
}

TEST_F(AppSetup, ParallelSetupsCreateExactlyOneBusiness) {
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    auto input = business("dueno" + n + "@colmado.do", {{"name", "Negocio " + n}});
    // send_command returns a future, so all four setups are in flight before any result is read.
    calls.push_back(test::send_command("app_setup_business", std::move(input)));
  }
  int created = 0;
  for (auto& f : calls) {
    auto outcome = f.get();
    if (outcome.ok) ++created;
    else EXPECT_EQ(outcome.error, kAlreadySetUp);
  }
  EXPECT_EQ(created, 1);
  // Exactly one organization, one owner and one audit event show the losers left no partial rows.
  EXPECT_EQ(db.count("core.organizations"), 1);
  EXPECT_EQ(db.count("core.users"), 1);
  EXPECT_EQ(db.count("audit.events"), 1);
}

}  // namespace
