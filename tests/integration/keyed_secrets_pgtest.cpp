// Secrets sent under an attempt key (a password) and what a key promises
// past a restore, through the commands as the page sends them: no secret is
// kept in any form the argument reader accepts, a key keeps only the facts
// its command declares, and a change recorded before a backup is never
// answered as "not made" after that backup is restored.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "i18n/catalogues.hpp"
#include "money/text.hpp"
#include "services/password.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/doubt.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/load.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using test::admin;
using test::TestCluster;
namespace fs = std::filesystem;

namespace {

std::string words(std::string_view key) { return i18n::t("es", key); }

test::LoadShop owners_shop() { return test::owners_shop("Dueña Carga"); }

std::string attempt_key(int n) { return test::attempt_key("5d3a9e61-7c2b-4f08-a1d4-", n); }

std::int64_t audited(std::int64_t org, const char* verb) {
  return admin().id("SELECT count(*) FROM audit.events WHERE organization_id = $1 AND verb = $2", org,
                    std::string(verb));
}

std::int64_t cashier_role() {
  return admin().id("SELECT id FROM core.roles WHERE key = 'cashier' AND scope = 'org' AND organization_id IS NULL");
}

// A new member with a password, in either form the reader accepts for a
// record: an object by field names, or a list of its fields in order.
json new_member(const std::string& email, const std::string& name, const std::string& password, bool as_list) {
  if (as_list) return json::array({nullptr, name, email, password, nullptr, nullptr, true, {cashier_role()}});
  return json{{"membership_id", nullptr}, {"name", name},           {"email", email}, {"password", password},
              {"title", nullptr},         {"default_store_id", nullptr}, {"is_active", true}, {"roles", {cashier_role()}}};
}

// Everything a key's row keeps, as text: a secret found here is kept.
std::string kept_of(const std::string& key) {
  return admin()
      .row("SELECT w::text || encode(request_digest, 'escape') || coalesce(encode(plain_digest, 'escape'), '') "
           "FROM pos.write_attempts w WHERE attempt_key = $1::uuid",
           key)[0]
      .as<std::string>();
}

std::string facts_of(const std::string& key) {
  return admin().row("SELECT coalesce(facts::text, 'null') FROM pos.write_attempts WHERE attempt_key = $1::uuid",
                     key)[0].as<std::string>();
}

std::string password_hash_of_user(const std::string& email) {
  return admin().row("SELECT password_hash FROM core.users WHERE email = $1", email)[0].as<std::string>();
}

// The business as it stood when the file was written, restored in place as
// its owner restores a backup (the pool's connections stay open).
void restore_in_place(const fs::path& file) {
  auto& cluster = TestCluster::shared();
  const auto bin = cluster.state()->pg_bin();
  ASSERT_TRUE(bin.has_value());
  const DbConfig db = cluster.db();
  const std::string restore = "PGPASSWORD='" + db.admin_password + "' '" + (*bin / "pg_restore").string() +
                              "' -h 127.0.0.1 -p " + std::to_string(db.port) + " -U '" + db.admin_user + "' -d '" +
                              db.database + "' --clean --if-exists --single-transaction --exit-on-error '" +
                              file.string() + "'";
  ASSERT_EQ(std::system(restore.c_str()), 0) << restore;
}

// The words of a refused repeat, from what its key recorded: `said` is the
// text that wraps them.
std::string refusal_words(const char* said, const std::string& what, const std::string& key) {
  const auto when = admin().row(
      "SELECT to_char(created_at AT TIME ZONE 'America/Santo_Domingo', 'DD/MM/YYYY'), "
      "to_char(created_at AT TIME ZONE 'America/Santo_Domingo', 'HH24:MI') "
      "FROM pos.write_attempts WHERE attempt_key = $1::uuid",
      key);
  return i18n::t_with("es", said,
                      {{"recorded", i18n::t_with("es", "common.attempt_recorded_at",
                                                 {{"what", what},
                                                  {"day", when[0].as<std::string>()},
                                                  {"at", when[1].as<std::string>()}})}});
}

}  // namespace

// Every keyed command that takes a secret, in every form its reader
// accepts: the write is made once, the same request again answers the
// first answer, another secret under the key is refused as another request,
// and the key's row keeps no secret (neither in its facts nor under a plain
// digest) and no fact its command does not declare. A form the reader
// refuses is refused before anything is kept.
TEST(SecretsNeverKept, InEveryFormTheReaderAccepts) {
  auto shop = owners_shop();
  const std::string owner_password = "clave-de-la-duena-1";
  admin().exec("UPDATE core.users SET password_hash = $1 WHERE id = $2", test::password_hash_of(owner_password),
               shop.user);
  struct Case {
    const char* command;
    const char* what;
    const char* verb;
    // The request under `key` with `secret` (the first one, or another).
    std::function<json(const std::string& secret)> args;
    std::string secret, other;
    std::string facts;  // all the key's row keeps of the request
    std::string refused_as;  // how a repeat with another secret names what was recorded
    std::function<bool(const std::string& secret)> secret_works;
  };
  std::string current = owner_password;
  const auto owner_signs_in_with = [&](const std::string& password) {
    return verify_password(password, admin().row("SELECT password_hash FROM core.users WHERE id = $1", shop.user)[0]
                                         .as<std::string>());
  };
  const std::vector<Case> cases = {
      {"user_save", "the record as an object", "user.saved",
       [&](const std::string& secret) {
         return json{{"input", new_member("ana@carga.do", "Ana Objeto", secret, false)}};
       },
       "clave-de-ana-objeto", "otra-clave-de-ana", R"({"input":{"name":"Ana Objeto"}})",
       "Usuario «Ana Objeto»",
       [](const std::string& secret) { return verify_password(secret, password_hash_of_user("ana@carga.do")); }},
      {"user_save", "the record as a list", "user.saved",
       [&](const std::string& secret) {
         return json{{"input", new_member("beto@carga.do", "Beto Lista", secret, true)}};
       },
       "clave-de-beto-lista", "otra-clave-de-beto", R"({"input":{"name":"Beto Lista"}})",
       "Usuario «Beto Lista»",
       [](const std::string& secret) { return verify_password(secret, password_hash_of_user("beto@carga.do")); }},
      {"profile_password", "its arguments as an object", "user.password_changed",
       [&](const std::string& secret) { return json{{"current", current}, {"new", secret}}; },
       "clave-nueva-duena-2", "clave-nueva-duena-3", "null", "Cambio de contraseña", owner_signs_in_with},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ", " + c.what);
    const std::string command = c.command;
    const std::string key = attempt_key(++n);
    auto with_key = [&](json args) {
      args["attemptKey"] = key;
      return args;
    };
    const std::int64_t before = audited(shop.org, c.verb);
    const json first = test::call_ok(command, with_key(c.args(c.secret)));
    EXPECT_EQ(audited(shop.org, c.verb), before + 1);
    EXPECT_TRUE(c.secret_works(c.secret));

    EXPECT_EQ(test::call_ok(command, with_key(c.args(c.secret))), first) << "the same secret is the same request";
    const auto refused = test::call(command, with_key(c.args(c.other)));
    EXPECT_EQ(refused.kind, "recorded");
    EXPECT_EQ(refused.error, refusal_words("common.attempt_not_saved", c.refused_as, key));
    EXPECT_EQ(audited(shop.org, c.verb), before + 1) << "recorded once";
    EXPECT_TRUE(c.secret_works(c.secret)) << "the first secret stands";
    EXPECT_FALSE(c.secret_works(c.other));

    const std::string kept = kept_of(key);
    for (const std::string& secret : {c.secret, c.other, owner_password, current})
      EXPECT_EQ(kept.find(secret), std::string::npos) << secret << " kept in " << kept;
    EXPECT_EQ(facts_of(key), c.facts);
    if (command == "profile_password") current = c.secret;
  }

  // The arguments of a command are one object: a list is refused before
  // anything is read or kept.
  const std::string key = attempt_key(++n);
  const auto as_list = test::call("profile_password", json::array({current, "clave-nunca-guardada", key}));
  EXPECT_FALSE(as_list.ok);
  EXPECT_EQ(as_list.error, "command profile_password missing required key current");
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.write_attempts WHERE attempt_key = $1::uuid", key), 0);
  EXPECT_TRUE(owner_signs_in_with(current));
}

// What a key keeps of a request without secrets is what its command's words
// need, whatever else was sent: a drawer's close keeps its count, a
// movement its input (by field names, though sent as a list), a new
// customer its name and nothing of its address.
TEST(SecretsNeverKept, AKeyKeepsOnlyTheFactsItsCommandDeclares) {
  auto shop = owners_shop();
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  const std::int64_t drawer = test::call_ok("cash_status")["open"]["id"].get<std::int64_t>();
  struct Case {
    const char* command;
    json args;
    std::string facts;
  };
  const std::vector<Case> cases = {
      {"inventory_move",
       {{"input", json::array({shop.rice, "IN", 2000, "camión de la mañana", "sobrante"})}},
       R"({"input":{"product_id":)" + std::to_string(shop.rice) +
           R"(,"kind":"IN","milli_qty":2000,"note":"camión de la mañana"}})"},
      {"customer_save",
       {{"input",
         {{"id", nullptr}, {"name", "Doña Rosa"}, {"doc_type", "NONE"}, {"doc_number", nullptr},
          {"phone", "809-555-0101"}, {"email", nullptr}, {"address", "Calle El Sol 12"}, {"notes", nullptr},
          {"pin", "4321"}}}},
       R"({"input":{"name":"Doña Rosa"}})"},
      {"cash_close",
       {{"id", drawer}, {"countedAmount", 50000}, {"note", "sin novedad"}, {"extra", "lo que sea"}},
       R"({"countedAmount":50000})"},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string key = attempt_key(++n);
    json args = c.args;
    args["attemptKey"] = key;
    const json first = test::call_ok(c.command, args);
    EXPECT_EQ(facts_of(key), c.facts);
    EXPECT_EQ(test::call_ok(c.command, args), first) << "the same request answers the first answer";
  }
}

// A write in doubt (its commit made, its answer lost), then a backup, then
// that backup restored, then the same request repeated under its key, as
// the page's sentence tells: the change is never said not to have been made.
// Requests without secrets answer their stored answer; those with a secret,
// whose hash the restored business can no longer compare, are told what was
// recorded and when, and nothing is recorded twice. A request that really
// differs is still told it was not saved.
TEST(RestoreAfterDoubt, AStoredChangeIsNeverAnsweredAsNotMade) {
  auto shop = owners_shop();
  const std::string owner_password = "clave-antes-del-respaldo";
  admin().exec("UPDATE core.users SET password_hash = $1 WHERE id = $2", test::password_hash_of(owner_password),
               shop.user);
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  struct Case {
    const char* command;
    const char* verb;
    json args;
    const char* recorded_as;  // null: answers its stored answer
    std::function<bool()> stored;  // the change is there
  };
  const std::vector<Case> cases = {
      {"pos_checkout", "sale.completed",
       {{"input",
         {{"lines", json::array({{{"product_id", shop.rice}, {"milli_qty", 1000}}})},
          {"payments", json::array({{{"kind", "CASH"}, {"amount", 11800}, {"tendered", 20000}}})}}}},
       nullptr, [] { return true; }},
      {"customer_payment", "customer.payment_received",
       {{"id", shop.company}, {"amount", 5000}, {"kind", "CASH"}, {"label", "Efectivo"}}, nullptr,
       [] { return true; }},
      {"profile_password", "user.password_changed",
       {{"current", owner_password}, {"new", "clave-despues-del-corte"}}, "Cambio de contraseña",
       [&] {
         return verify_password("clave-despues-del-corte",
                                admin().row("SELECT password_hash FROM core.users WHERE id = $1", shop.user)[0]
                                    .as<std::string>());
       }},
      {"user_save", "user.saved", {{"input", new_member("carla@carga.do", "Carla Objeto", "clave-de-carla", false)}},
       "Usuario «Carla Objeto»",
       [] { return verify_password("clave-de-carla", password_hash_of_user("carla@carga.do")); }},
      {"user_save", "user.saved", {{"input", new_member("dario@carga.do", "Darío Lista", "clave-de-dario", true)}},
       "Usuario «Darío Lista»",
       [] { return verify_password("clave-de-dario", password_hash_of_user("dario@carga.do")); }},
  };
  // A sale (credit) the payment on account settles.
  test::call_ok("pos_checkout",
                {{"input",
                  {{"lines", json::array({{{"product_id", shop.rice}, {"milli_qty", 2000}}})},
                   {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 23600}, {"payment_method_id", shop.credit}}})},
                   {"customer_id", shop.company},
                   {"ncf_type", "B01"}}}});
  std::vector<std::string> keys;
  std::vector<std::string> stored_answers;
  int n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    keys.push_back(attempt_key(++n));
    json args = c.args;
    if (std::string_view(c.command) == "pos_checkout") args["input"]["attempt_key"] = keys.back();
    else args["attemptKey"] = keys.back();
    const std::int64_t before = audited(shop.org, c.verb);
    test::Outcome lost;
    {
      test::CommitAnswersLost losing;
      lost = losing.send(c.command, args);
    }
    EXPECT_EQ(lost.error, words("common.commit_in_doubt_repeat"));
    EXPECT_EQ(audited(shop.org, c.verb), before + 1) << "the commit was made";
    EXPECT_TRUE(c.stored());
    stored_answers.push_back(
        admin().row("SELECT answer::text FROM pos.write_attempts WHERE attempt_key = $1::uuid", keys.back())[0]
            .as<std::string>());
  }

  std::map<std::string, std::int64_t> recorded;  // audit rows by verb, once each write
  for (const auto& c : cases) recorded[c.verb] = audited(shop.org, c.verb);

  test::TempDir out("kv-respaldo");
  const fs::path file = out / "antes.backup";
  EXPECT_EQ(test::call_ok("backup_now", json{{"path", file.string()}}), file.string());
  // What happens between a backup and its restore is lost with it.
  test::call_ok("customer_payment",
                {{"id", shop.company}, {"amount", 1000}, {"kind", "CASH"}, {"label", "Efectivo"}});
  restore_in_place(file);
  EXPECT_EQ(admin().id("SELECT count(*) FROM core.business_keys"), 0) << "a backup keeps no business key";
  std::string listed;
  for (const auto& key : keys) listed += (listed.empty() ? "" : ",") + key;
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.write_attempts WHERE attempt_key = ANY($1::uuid[])",
                       "{" + listed + "}"),
            static_cast<std::int64_t>(keys.size()))
      << "the keys come back with the backup";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.command) + " " + keys[i]);
    json args = c.args;
    if (std::string_view(c.command) == "pos_checkout") args["input"]["attempt_key"] = keys[i];
    else args["attemptKey"] = keys[i];
    const auto repeat = test::call(c.command, args);
    EXPECT_EQ(repeat.error.find("no se hizo"), std::string::npos) << repeat.error;
    if (c.recorded_as == nullptr) {
      ASSERT_TRUE(repeat.ok) << repeat.error;
      EXPECT_EQ(repeat.value.dump(), json::parse(stored_answers[i]).dump());
    } else {
      EXPECT_FALSE(repeat.ok);
      EXPECT_EQ(repeat.kind, "recorded");
      EXPECT_EQ(repeat.error, refusal_words("common.attempt_uncompared_secret", c.recorded_as, keys[i]));
    }
    EXPECT_EQ(audited(shop.org, c.verb), recorded[c.verb]) << "nothing recorded twice";
    EXPECT_TRUE(c.stored());
  }

  // What differs apart from its secret is another request, as it always was.
  json renamed = cases[3].args;
  renamed["input"]["name"] = "Carla Otra";
  renamed["attemptKey"] = keys[3];
  const auto differs = test::call("user_save", renamed);
  EXPECT_EQ(differs.error, refusal_words("common.attempt_not_saved", "Usuario «Carla Objeto»", keys[3]));
  EXPECT_EQ(admin().id("SELECT count(*) FROM core.users WHERE email IN ('carla@carga.do', 'dario@carga.do')"), 2);
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << test::joined(broken);
}
