// The owner's settings through the dispatcher: the business row and its
// settings object, stores, payment methods and the activity log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <pqxx/transaction>

#include "i18n/catalogues.hpp"
#include "services/payments.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TestCluster;

namespace {

// Refusal texts are compared verbatim with what call_refused returns, so each must match the
// dispatcher's wording exactly, accents and final period included.
constexpr const char* kRequired = "Completa los campos obligatorios.";
constexpr const char* kNotFound = "No encontrado";
constexpr const char* kForbidden = "Sin permiso";

// Each test starts from reset data and one business created through app_setup_business. That call
// leaves its owner signed in, which is why tests call settings commands without signing in first.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster.reset_data();
    // A session left by an earlier test is cleared so the setup command starts with none.
    cluster.state()->set_session(std::nullopt);
    auto session = call_ok("app_setup_business",
                           json{{"input",
                                 {{"name", "Colmado Doña Ana"},
                                  {"owner_name", "Ana"},
                                  {"owner_email", "ana@colmado.do"},
                                  {"password", "clave-segura-1"}}}});
    org = session["org_id"].get<std::int64_t>();
    user = session["user_id"].get<std::int64_t>();
  }
  // Clearing the session keeps the owner from leaking into the next test or into the suite-level
  // test further down.
  void TearDown() override { cluster.state()->set_session(std::nullopt); }

  // admin.id returns the first column of a single row as an integer, so count expects a one-value
  // query such as count(*).
  std::int64_t count(const std::string& sql) { return admin.id(sql); }
  // There is no organization filter: after reset_data only this test's business writes events, so
  // the count covers its rows alone.
  std::int64_t audit_rows(const std::string& verb) {
    return admin.id("SELECT count(*) FROM audit.events WHERE verb = $1", verb);
  }
  // Reads the raw stored object rather than a command's answer. It takes the first row without a
  // WHERE, which relies on the fixture's single business.
  json settings_row() {
    return json::parse(admin.row("SELECT settings::text FROM core.organizations")[0].as<std::string>());
  }

  // admin is a direct connection used to plant and inspect rows outside the dispatcher.
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;
  std::int64_t org = 0;
  std::int64_t user = 0;
};

// Builds the settings_save payload. The name is always present, and keys in extra override or add
// to it, so business({{"name", "X"}}) sends only name X and business() sends just the default
// name.
json business(json extra = json::object()) {
  json input = {{"name", "Colmado Doña Ana"}};
  for (auto& [key, value] : extra.items()) input[key] = value;
  return json{{"input", input}};
}

TEST_F(Settings, SaveKeepsUnknownKeysTreatsEachFieldAndRebuildsTheSession) {
  // jsonb || merges into the stored object. It plants a key the form never sends (logo) beside one
  // it does, and the save must keep the first and replace the second.
  admin.exec("UPDATE core.organizations SET settings = settings || '{\"logo\": \"logo.png\", \"tax_rate\": 16}'");
  call_ok("settings_save", business({{"name", "  Súper Ana  "},
                                     {"rnc", " 1-31-12345-6 "},
                                     {"business_type", " colmado "},
                                     {"email", "sin-arroba"},
                                     {"currency", "EUR"},
                                     {"tax_name", " IVA "},
                                     {"tax_rate", 16},
                                     {"tax_included", false},
                                     {"receipt_footer", " Vuelva pronto "},
                                     {"receipt_size", "58mm"},
                                     {"fiscal_enabled", true}}));

  auto got = call_ok("settings_get");
  std::vector<std::string> keys;
  // Keys are compared in iteration order, so the answer must list these eight fields in exactly
  // this order.
  for (auto& [key, _] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "rnc", "business_type", "phone", "email", "address", "currency",
                                            "settings"}));
  EXPECT_EQ(got["name"], "Súper Ana");
  // Only digits survive: " 1-31-12345-6 " loses its spaces and hyphens to give 131123456.
  EXPECT_EQ(got["rnc"], "131123456");
  EXPECT_EQ(got["business_type"], "colmado");
  EXPECT_EQ(got["phone"], nullptr);
  // An email without an at sign is stored as sent, not refused or blanked.
  EXPECT_EQ(got["email"], "sin-arroba");
  EXPECT_EQ(got["currency"], "EUR");
  const json& s = got["settings"];
  EXPECT_EQ(s["logo"], "logo.png");
  EXPECT_EQ(s["tax_name"], "IVA");
  // The integer 16 sent must come back as a JSON float.
  EXPECT_TRUE(s["tax_rate"].is_number_float()) << s.dump();
  EXPECT_EQ(s["tax_rate"].get<double>(), 16.0);
  EXPECT_EQ(s["tax_included"], false);
  EXPECT_EQ(s["receipt_footer"], "Vuelva pronto");
  EXPECT_EQ(s["receipt_size"], "58mm");
  EXPECT_EQ(s["fiscal_enabled"], true);
  // This field was not sent, yet it reads as true: missing form fields are written with their
  // defaults.
  EXPECT_EQ(s["low_stock_alerts"], true);

  // The session's name, RNC and settings follow the save without a new sign-in.
  auto session = call_ok("auth_session");
  EXPECT_EQ(session["org_name"], "Súper Ana");
  EXPECT_EQ(session["org_rnc"], "131123456");
  EXPECT_EQ(session["settings"]["receipt_footer"], "Vuelva pronto");
  EXPECT_EQ(session["settings"]["fiscal_enabled"], true);

  // The event says what changed, and only that.
  auto event = admin.row("SELECT before::text, after::text FROM audit.events WHERE verb = 'settings.updated'");
  auto before = json::parse(event[0].as<std::string>());
  auto after = json::parse(event[1].as<std::string>());
  EXPECT_EQ(after["name"], "Súper Ana");
  // The footer before the save is the one app_setup_business wrote.
  EXPECT_EQ(before["receipt_footer"], "¡Gracias por su compra!");
  EXPECT_EQ(after["receipt_footer"], "Vuelva pronto");
  EXPECT_EQ(after["currency"], "EUR");
  // low_stock_alerts held true both before and after, so it is absent from the diff, and the form
  // never touched logo.
  EXPECT_FALSE(after.contains("low_stock_alerts")) << after.dump();
  EXPECT_FALSE(after.contains("logo"));
}

// The values and their audit row are one write, sent with a key or without:
// when the row cannot be written, nothing is stored and the session keeps
// the business as it stands.
TEST_F(Settings, NothingIsStoredWhenTheAuditFails) {
  // This is the application login's name, quoted as an identifier. Revoking its INSERT on
  // audit.events makes the save's audit write fail.
  const std::string role = admin.connection().quote_name(cluster.db().user);
  const std::string name = call_ok("settings_get")["name"].get<std::string>();
  // Both ways the helper can send a command are tried, and the trace labels which one failed.
  for (const auto keys : {test::Keys::Fresh, test::kKeyless}) {
    SCOPED_TRACE(keys == test::kKeyless ? "without a key" : "with a key");
    admin.exec("REVOKE INSERT ON audit.events FROM " + role);
    auto refused = test::call("settings_save", business({{"name", "Nombre Nuevo"}}), keys);
    // The grant is restored before any assertion, so the reads below and the next round run with
    // normal rights even when a check fails.
    admin.exec("GRANT INSERT ON audit.events TO " + role);
    EXPECT_FALSE(refused.ok);
    // Both the stored row and the session must still show the name read before the failed save.
    EXPECT_EQ(call_ok("settings_get")["name"], name);
    EXPECT_EQ(call_ok("auth_session")["org_name"], name);
  }
}

TEST_F(Settings, EachInputIsTreatedAsTheRulesSay) {
  struct Case {
    json input;
    std::string column;  // a column of the row, or a key of settings
    json stored;
  };
  // Each save sends only the name and one field, so earlier cases are overwritten with defaults
  // and cannot leak into later ones. For example, a 25-digit RNC keeps its first 20 digits,
  // tax_rate is clamped to 0..100, and currency is neither trimmed nor uppercased, so " USD" and
  // "usd" fall back to DOP.
  const std::vector<Case> cases = {
      {{{"rnc", "abc  "}}, "rnc", nullptr},
      {{{"rnc", "1234567890123456789012345"}}, "rnc", "12345678901234567890"},
      {{{"tax_rate", -5}}, "tax_rate", 0.0},
      {{{"tax_rate", 150}}, "tax_rate", 100.0},
      {{{"tax_rate", 18.5}}, "tax_rate", 18.5},
      {{{"tax_rate", nullptr}}, "tax_rate", 18.0},
      {{{"currency", "usd"}}, "currency", "DOP"},
      {{{"currency", " USD"}}, "currency", "DOP"},
      {{{"receipt_size", "A4"}}, "receipt_size", "80mm"},
      {{{"receipt_size", "a4"}}, "receipt_size", "a4"},
      {{{"tax_name", "   "}}, "tax_name", "ITBIS"},
      {json::object(), "receipt_footer", ""},
      {json::object(), "allow_negative_stock", true},
      {json::object(), "fiscal_enabled", false},
  };
  for (const auto& c : cases) {
    call_ok("settings_save", business(c.input));
    auto got = call_ok("settings_get");
    // A column absent from the top level of the answer is looked up inside settings, so one case
    // list covers both places.
    json stored = got.contains(c.column) ? got[c.column] : got["settings"][c.column];
    EXPECT_EQ(stored, c.stored) << c.input.dump();
  }
  // Names are limited to 120 characters: a 121-character name or one of only spaces is refused
  // with the same message, while 120 is accepted.
  EXPECT_EQ(call_refused("settings_save", business({{"name", std::string(121, 'a')}})), kRequired);
  EXPECT_EQ(call_refused("settings_save", business({{"name", "   "}})), kRequired);
  call_ok("settings_save", business({{"name", std::string(120, 'a')}}));
  // A non-object input is rejected while the arguments are decoded, before the command runs, so
  // the error names the expected struct rather than a field.
  EXPECT_EQ(call_refused("settings_save", json{{"input", "x"}}),
            "command settings_save invalid value for key input: expected struct BusinessInput");
}

TEST_F(Settings, OverlappingSavesLoseNoKey) {
  admin.exec("UPDATE core.organizations SET settings = settings || '{\"logo\": \"logo.png\"}'");
  // send_command starts each call on its own and returns a future, so the six saves overlap in the
  // database.
  std::vector<std::future<test::Outcome>> pending;
  for (int i = 0; i < 6; ++i)
    pending.push_back(test::send_command("settings_save", business({{"receipt_footer", "pie " + std::to_string(i)}})));
  for (auto& p : pending) {
    const auto out = p.get();
    EXPECT_TRUE(out.ok) << out.error;
  }
  // A key written beside the form while saves run is kept by all of them.
  EXPECT_EQ(settings_row()["logo"], "logo.png");
  // Six audit rows show that no overlapping save was lost or folded into another.
  EXPECT_EQ(audit_rows("settings.updated"), 6);
}

TEST_F(Settings, PaymentMethodKeysComeFromTheirNames) {
  struct Case {
    std::string name;
    std::string key;  // a regular expression
  };
  // Keys are lowercased, accents are dropped, and after trimming each inner space becomes a
  // hyphen, so "  Pago  Móvil " gives pago--movil. A name with no usable letters becomes metodo,
  // and a key already taken gets a hyphen and four hex digits. Keys stop at 40 characters, so 39
  // a's, a space and b keep only the a's and the hyphen.
  const std::vector<Case> cases = {
      {"Tarjeta de Crédito", "tarjeta-de-credito"},
      {"  Pago  Móvil ", "pago--movil"},
      {"¡¿?!", "metodo"},
      {"Cheque", "cheque"},
      {"Efectivo", "efectivo-[0-9a-f]{4}"},  // the seeded method has "efectivo"
      {"Tarjeta de Crédito", "tarjeta-de-credito-[0-9a-f]{4}"},
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},
  };
  for (const auto& c : cases) {
    // The save answers with the method's id, which is then used to read the stored key directly.
    auto id = call_ok("payment_method_save", json{{"input", {{"name", c.name}}}}).get<std::int64_t>();
    auto key = admin.row("SELECT key FROM pos.payment_methods WHERE id = $1", id)[0].as<std::string>();
    // regex_match needs the whole key to match, so any extra suffix fails the case.
    EXPECT_TRUE(std::regex_match(key, std::regex(c.key))) << c.name << " gave " << key;
  }
}

TEST_F(Settings, PaymentMethodsSaveListAndRefuse) {
  // A new method of kind CASH is listed with opens_drawer true, and sort -1 makes it list first.
  auto cash = call_ok("payment_method_save", json{{"input", {{"name", "Caja chica"}, {"kind", "CASH"}, {"sort", -1}}}});
  auto card = call_ok("payment_method_save", json{{"input", {{"name", "Visa"}, {"kind", "CARD"}, {"sort", 5}}}});
  // An update that leaves out sort stores 0 and keeps the key taken from the first name. The test
  // expects opens_drawer false here although the kind becomes CASH.
  call_ok("payment_method_save", json{{"input", {{"id", card}, {"name", "Visa Débito"}, {"kind", "CASH"},
                                                 {"is_active", false}, {"requires_reference", true}}}});
  // Kinds are matched by case: lowercase cash is stored as OTHER.
  auto odd = call_ok("payment_method_save", json{{"input", {{"name", "Raro"}, {"kind", "cash"}}}});

  auto list = call_ok("payment_methods_list");
  // Methods seeded by the setup are listed too.
  ASSERT_GE(list.size(), 7u);
  EXPECT_EQ(list[0]["id"], cash);  // negative sort first
  EXPECT_EQ(list[0]["opens_drawer"], true);
  std::vector<std::string> keys;
  for (auto& [key, _] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "name", "kind", "requires_reference", "opens_drawer",
                                            "is_active", "sort"}));
  for (const auto& m : list) {
    if (m["id"] == card) {
      EXPECT_EQ(m["key"], "visa");  // renaming keeps the key
      EXPECT_EQ(m["kind"], "CASH");
      EXPECT_EQ(m["opens_drawer"], false);
      EXPECT_EQ(m["is_active"], false);
      EXPECT_EQ(m["sort"], 0);
    }
    if (m["id"] == odd) {
      EXPECT_EQ(m["kind"], "OTHER");
    }
  }

  // Refused saves must leave no audit row. An unknown id gives kNotFound, and a 61-character name
  // gives kRequired because the limit is 60.
  const auto events = audit_rows("payment_method.saved");
  EXPECT_EQ(call_refused("payment_method_save", json{{"input", {{"id", 999999}, {"name", "Nada"}}}}), kNotFound);
  EXPECT_EQ(call_refused("payment_method_save", json{{"input", {{"name", std::string(61, 'x')}}}}), kRequired);
  EXPECT_EQ(audit_rows("payment_method.saved"), events);
}

constexpr const char* kMethodSavedAtOnce =
    "Otro método con ese nombre se guardó al mismo tiempo; vuelve a guardarlo.";

// A save that finds a new name's key free and then meets another save's row
// under it answers in words, and keeps nothing of its own.
TEST_F(Settings, AMethodKeyTakenDuringTheSaveAnswersInWords) {
  // A second admin connection is needed because admin's own connection is busy inside the held
  // transaction.
  test::AdminDb look;
  // The held transaction inserts a row under the key the save will derive but does not commit. The
  // save therefore sees the key as free and then blocks on the pending row.
  pqxx::work held(admin.connection());
  held.exec_params(
      "INSERT INTO pos.payment_methods (organization_id, key, name) VALUES ($1, 'pago-movil', 'Pago Móvil')", org);
  auto saving = test::send_command("payment_method_save", json{{"input", {{"name", "Pago Móvil"}}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polling until some backend waits on a lock proves the save reached its insert before the
  // commit. Because the count is server-wide, nothing else may wait on a lock meanwhile. The loop
  // sleeps in 5 ms steps up to 30 s.
  while (look.id("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the save never waited for the key held open";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Committing makes the pending row final, so the blocked insert meets a duplicate key and the
  // save must turn that into the message below.
  held.commit();
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer 30 s after the commit";
  EXPECT_EQ(saving.get().error, kMethodSavedAtOnce);
  // The failed save wrote no audit row, and the row committed through admin wrote none either.
  EXPECT_EQ(audit_rows("payment_method.saved"), 0);
  // Saved again, it takes a key of its own.
  auto id = call_ok("payment_method_save", json{{"input", {{"name", "Pago Móvil"}}}}).get<std::int64_t>();
  auto key = admin.row("SELECT key FROM pos.payment_methods WHERE id = $1", id)[0].as<std::string>();
  EXPECT_TRUE(std::regex_match(key, std::regex("pago-movil-[0-9a-f]{4}"))) << key;
}

// Saves of one new name sent together: each is saved or answers in words.
TEST_F(Settings, MethodsOfOneNameSavedTogetherAreSavedOrAnsweredInWords) {
  // saved counts successes over all 48 calls. Rows and audit rows must both equal it, so a refused
  // save leaves neither behind.
  int saved = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string name = "Pago Rápido " + std::to_string(round);
    std::vector<std::future<test::Outcome>> pending;
    // In each round, six saves of one name race for the same key; eight rounds give the race
    // several chances to happen.
    for (int i = 0; i < 6; ++i)
      pending.push_back(test::send_command("payment_method_save", json{{"input", {{"name", name}}}}));
    for (auto& p : pending) {
      ASSERT_EQ(p.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no answer in 60 s";
      auto outcome = p.get();
      if (outcome.ok) ++saved;
      else EXPECT_EQ(outcome.error, kMethodSavedAtOnce);
    }
  }
  EXPECT_GT(saved, 0);
  EXPECT_EQ(count("SELECT count(*) FROM pos.payment_methods WHERE name LIKE 'Pago Rápido %'"), saved);
  EXPECT_EQ(audit_rows("payment_method.saved"), saved);
}

TEST_F(Settings, StoresSaveTreatCodesAndRefuseDuplicates) {
  // The name and code are trimmed and the code is uppercased. Lowercase warehouse is not taken as
  // a kind and is stored as STORE, and is_active false on a new store is stored as true.
  auto sur = call_ok("store_save", json{{"input", {{"name", " Sucursal Sur "}, {"code", " sur "}, {"kind", "warehouse"},
                                                   {"is_active", false}}}});
  auto row = admin.row("SELECT name, code, kind, is_active FROM core.stores WHERE id = $1", sur.get<std::int64_t>());
  EXPECT_EQ(row[0].as<std::string>(), "Sucursal Sur");
  EXPECT_EQ(row[1].as<std::string>(), "SUR");
  EXPECT_EQ(row[2].as<std::string>(), "STORE");
  EXPECT_TRUE(row[3].as<bool>());
  auto almacen =
      call_ok("store_save", json{{"input", {{"name", "Almacén"}, {"code", "straße"}, {"kind", "WAREHOUSE"}}}});
  // Uppercasing follows full Unicode rules, where ß becomes SS, so straße gives STRASSE.
  EXPECT_EQ(admin.row("SELECT code FROM core.stores WHERE id = $1", almacen.get<std::int64_t>())[0].as<std::string>(),
            "STRASSE");

  const auto events = audit_rows("store.saved");
  const auto stores = count("SELECT count(*) FROM core.stores");
  struct Refusal {
    json input;
    std::string error;
  };
  // Codes are compared after trimming and uppercasing, so " prin " clashes with the default PRIN,
  // including when an existing store is renamed to it. An 11-letter code is too long, and the
  // accented 10-character code is refused as well.
  const std::vector<Refusal> refusals = {
      {{{"name", "Otra"}, {"code", " prin "}}, "Ya existe una sucursal con ese código."},
      {{{"id", sur}, {"name", "Sur"}, {"code", "PRIN"}}, "Ya existe una sucursal con ese código."},
      {{{"name", "Larga"}, {"code", "ABCDEFGHIJK"}}, kRequired},
      {{{"name", "Acento"}, {"code", "ÁBCDEFGHIJ"}}, kRequired},
      {{{"name", " "}, {"code", "X"}}, kRequired},
      {{{"id", 999999}, {"name", "Nadie"}, {"code", "NADA"}}, kNotFound},
  };
  for (const auto& r : refusals) EXPECT_EQ(call_refused("store_save", json{{"input", r.input}}), r.error) << r.input;
  EXPECT_EQ(audit_rows("store.saved"), events);
  EXPECT_EQ(count("SELECT count(*) FROM core.stores"), stores);

  auto list = call_ok("stores_list");
  // The list holds the default store, Sucursal Sur and Almacén; the test expects the default first
  // and Almacén second.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["code"], "PRIN");
  EXPECT_EQ(list[0]["is_default"], true);
  EXPECT_EQ(list[1]["name"], "Almacén");
  EXPECT_EQ(list[1]["kind"], "WAREHOUSE");
}

TEST_F(Settings, TheDefaultAndTheLastActiveStoreStayActive) {
  auto main_id = admin.id("SELECT id FROM core.stores WHERE is_default");
  EXPECT_EQ(call_refused("store_save", json{{"input", {{"id", main_id}, {"name", "P"}, {"code", "PRIN"},
                                                        {"is_active", false}}}}),
            "La sucursal principal no se puede desactivar.");
  auto sur = call_ok("store_save", json{{"input", {{"name", "Sur"}, {"code", "SUR"}}}});
  // A non-default store can be switched off and on again while the default stays active.
  call_ok("store_save", json{{"input", {{"id", sur}, {"name", "Sur"}, {"code", "SUR"}, {"is_active", false}}}});
  call_ok("store_save", json{{"input", {{"id", sur}, {"name", "Sur"}, {"code", "SUR"}, {"is_active", true}}}});
  // A business whose default store was switched off before: the last active one stays.
  admin.exec("UPDATE core.stores SET is_active = false WHERE is_default");
  EXPECT_EQ(call_refused("store_save",
                         json{{"input", {{"id", sur}, {"name", "Sur"}, {"code", "SUR"}, {"is_active", false}}}}),
            "Debe quedar al menos una sucursal activa.");
  // The refused save left Sur as the only active store.
  EXPECT_EQ(count("SELECT count(*) FROM core.stores WHERE is_active"), 1);
}

TEST_F(Settings, ActivityLogPagesNeverRepeatOrSkipEventsOfOneTransaction) {
  // 85 events written in one transaction share their time.
  admin.write([&](pqxx::work& tx) {
    for (int i = 0; i < 85; ++i)
      tx.exec_params("INSERT INTO audit.events (organization_id, actor_id, verb, entity_type, entity_id, after) "
                     "VALUES ($1, $2, 'test.event', 'test', $3, $4)",
                     org, i % 2 == 0 ? std::optional<std::int64_t>(user) : std::nullopt, std::to_string(i),
                     i == 0 ? std::optional<std::string>() : std::optional<std::string>("{\"n\": 1}"));
    // This event belongs to no business and must be neither counted nor listed for this one.
    tx.exec("INSERT INTO audit.events (organization_id, verb, entity_type) VALUES (NULL, 'x.none', 'x')");
    return 0;
  });
  // The total includes the setup's own events, not just the 85 written here.
  const auto total = count("SELECT count(*) FROM audit.events WHERE organization_id IS NOT NULL");
  std::set<std::int64_t> seen;
  std::int64_t pages = 0;
  // Pages are read until an empty one comes back. seen catches any id listed twice, and its final
  // size equalling total catches any id skipped, which could happen if rows sharing a time were
  // ordered without a tie-breaker.
  for (std::int64_t page = 1;; ++page) {
    auto got = call_ok("audit_list", json{{"page", page}});
    EXPECT_EQ(got["total"], total);
    EXPECT_EQ(got["page"], page);
    pages = got["pages"].get<std::int64_t>();
    if (page == 1) {
      ASSERT_EQ(got["items"].size(), 40u);
      std::vector<std::string> keys;
      for (auto& [key, _] : got["items"][0].items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "occurred_at", "actor_name", "verb", "entity_type", "entity_id",
                                                "after"}));
      // occurred_at is formatted text (two digits, two digits and four digits separated by
      // slashes, then hours and minutes), not a raw timestamp.
      EXPECT_TRUE(std::regex_match(got["items"][0]["occurred_at"].get<std::string>(),
                                   std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d)")));
    }
    for (const auto& item : got["items"]) {
      EXPECT_TRUE(seen.insert(item["id"].get<std::int64_t>()).second) << "repeated " << item["id"];
      if (item["verb"] == "test.event") {
        // entity_id carries i as text, so its parity tells whether the owner was set as actor.
        bool by_owner = std::stoi(item["entity_id"].get<std::string>()) % 2 == 0;
        EXPECT_EQ(item["actor_name"], by_owner ? json("Ana") : json(nullptr));
        if (item["entity_id"] == "0") {
          EXPECT_EQ(item["after"], nullptr);
        }
      }
    }
    if (got["items"].empty()) break;
  }
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), total);
  // pages is the ceiling of total over 40: for example, a total of 90 gives (90 + 39) / 40 = 3.
  EXPECT_EQ(pages, (total + 39) / 40);

  // Page 0, a negative page, null and a missing page all read as page 1.
  for (json page : {json(0), json(-3), json(nullptr)}) EXPECT_EQ(call_ok("audit_list", json{{"page", page}})["page"], 1);
  EXPECT_EQ(call_ok("audit_list", json::object())["page"], 1);
  // A page past the end answers empty but echoes the page asked for instead of clamping it.
  auto beyond = call_ok("audit_list", json{{"page", 99}});
  EXPECT_TRUE(beyond["items"].empty());
  EXPECT_EQ(beyond["page"], 99);
}

// What a business has not stored reads, in every reader, as the defaults
// that the screens are given; a save naming only the business writes them.
TEST_F(Settings, WhatIsNotStoredReadsAsTheDefaultsTheScreensAreGiven) {
  // Parsing both sides into plain nlohmann::json compares them as maps, so key order does not
  // matter.
  const json defaults = call_ok("settings_defaults");
  const json& d = defaults["settings"];
  EXPECT_EQ(nlohmann::json::parse(defaults.dump()), nlohmann::json::parse(R"({"currency": "DOP", "settings": {
      "allow_negative_stock": true, "fiscal_enabled": false, "low_stock_alerts": true, "receipt_footer": "",
      "receipt_size": "80mm", "tax_included": true, "tax_name": "ITBIS", "tax_rate": 18.0}})"));

  // A save that names only the business writes every default into the row and nothing more.
  call_ok("settings_save", business());
  EXPECT_EQ(nlohmann::json::parse(settings_row().dump()), nlohmann::json::parse(d.dump()));
  EXPECT_EQ(call_ok("settings_get")["currency"], defaults["currency"]);

  // Emptying the stored object tests each reader's own fallback. A fresh sign-in with the owner's
  // role permissions replaces the session from setup.
  admin.exec("UPDATE core.organizations SET settings = '{}'");
  auto store = admin.id("SELECT id FROM core.stores");
  test::sign_in({.user = user, .org = org, .store = store, .permissions = test::role_permissions("owner")});
  // settings_get passes the stored object through unchanged, while the readers below fill in
  // defaults.
  EXPECT_EQ(call_ok("settings_get")["settings"], json::object());
  EXPECT_EQ(call_ok("pos_bootstrap")["tax_name"], d["tax_name"]);
  EXPECT_EQ(call_ok("ncf_list")["fiscal_enabled"], d["fiscal_enabled"]);
  // With fiscal_enabled defaulting to false, the fiscal-607 report must not be offered.
  for (const auto& report : call_ok("report_catalogue")) EXPECT_NE(report["key"], "fiscal-607");
  auto product = call_ok("product_save", json{{"input", {{"name", "Arroz"}, {"price", 5000}, {"track_stock", true}}}});
  // A product saved without a tax_rate gets the default rate.
  EXPECT_EQ(call_ok("product_get", {{"id", product}})["tax_rate"], d["tax_rate"]);
  // Nothing in stock, and the sale goes through: negative stock is allowed.
  json input = {{"lines", json::array({json{{"product_id", product}}})},
                {"payments", json::array({json{{"kind", "CASH"}, {"amount", 5000}}})}};
  auto sale = call_ok("pos_checkout", {{"input", input}});
  auto detail = call_ok("sale_get", {{"id", sale["id"]}});
  // The sale detail takes the tax name and footer defaults from an empty settings object.
  EXPECT_EQ(detail["tax_name"], d["tax_name"]);
  EXPECT_EQ(detail["receipt_footer"], d["receipt_footer"]);
}

TEST_F(Settings, GuardsOfTheSettingsCommands) {
  auto store = admin.id("SELECT id FROM core.stores");
  // With only the sales permission, every listed command must answer kForbidden rather than an
  // error of its own.
  test::sign_in({.user = user, .org = org, .store = store, .permissions = {"org.sales.create"}});
  for (const char* name : {"settings_get", "stores_list", "payment_methods_list", "audit_list", "data_info",
                           "backup_now", "app_restart"})
    EXPECT_EQ(call_refused(name), kForbidden) << name;
  test::sign_out();
  // Without a session the answer is the expiry message rather than kForbidden.
  EXPECT_EQ(call_refused("app_restart"), "Tu sesión expiró. Vuelve a iniciar sesión.");
}

}  // namespace

// The screens and the back end read one list; the database's CHECK lists are
// its last guard and must allow the same kinds, no more and no fewer.
TEST(PaymentKinds, TheListTheScreensReadIsTheDatabasesOnEveryTable) {
  // Starts the shared cluster, since this test has no fixture to do it.
  TestCluster::shared();
  std::vector<std::string> ours;
  for (const auto& k : kPaymentKinds) ours.push_back(std::string(k.kind));
  std::sort(ours.begin(), ours.end());
  test::AdminDb admin;
  for (const char* table : {"pos.payments", "pos.payment_methods"}) {
    SCOPED_TRACE(table);
    // The LIKE keeps the CHECK whose definition mentions kind; finding none or more than one fails
    // the assertion.
    auto checks = admin.exec("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = $1::regclass "
                             "AND contype = 'c' AND pg_get_constraintdef(oid) LIKE '%kind%'",
                             std::string(table));
    ASSERT_EQ(checks.size(), 1u);
    const std::string def = checks[0][0].as<std::string>();
    // pg_get_constraintdef writes each text literal as 'VALUE'::text, so capturing between the
    // quotes yields the allowed kinds.
    const std::regex quoted("'([^']*)'::text");
    std::vector<std::string> allowed;
    for (auto it = std::sregex_iterator(def.begin(), def.end(), quoted); it != std::sregex_iterator(); ++it)
      allowed.push_back((*it)[1]);
    // Both lists are sorted, so the order in the constraint and in kPaymentKinds does not matter.
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(allowed, ours) << def;
  }
}

TEST_F(Settings, PaymentKindsAnswerTheListWithNamesInBothLanguages) {
  auto answer = call_ok("payment_kinds");
  // The answer lists kinds in the order of kPaymentKinds, which is checked index by index.
  ASSERT_EQ(answer["kinds"].size(), std::size(kPaymentKinds));
  for (std::size_t i = 0; i < std::size(kPaymentKinds); ++i) {
    const auto& k = answer["kinds"][i];
    EXPECT_EQ(k["kind"], kPaymentKinds[i].kind);
    const std::string label = k["label"];
    // The test treats i18n::t returning the label unchanged as a missing translation, so each
    // label must exist in both catalogues.
    for (const char* lang : {"es", "en"}) EXPECT_NE(i18n::t(lang, label), label) << lang << " has no " << label;
  }
  EXPECT_EQ(answer["shortfall_allowed"], kShortfallAllowed);
  // Without a session, payment_kinds must fail.
  cluster.state()->set_session(std::nullopt);
  EXPECT_FALSE(call("payment_kinds").ok);
}
