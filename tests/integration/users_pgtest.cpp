// Users, memberships and roles through the dispatcher against a real cluster,
// as the users screen calls them; and the row-level security that keeps a
// business session away from the roles every business shares.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <pqxx/transaction>

#include "db/pool.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::Outcome;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

// The permissions a cashier session is expected to carry after auth_login, compared as an ordered
// list against session["permissions"], so the order here matters; it is alphabetical by key.
const std::vector<std::string> kCashierPermissions = {
    "org.cash.manage",    "org.customers.manage", "org.customers.view", "org.dashboard.view",
    "org.products.view", "org.sales.create",     "org.sales.view"};

// Finds a role shared by every business (organization_id IS NULL) by key and scope. The scope
// defaults to "org", so platform roles such as super_admin need "platform" passed explicitly. A
// role owned by one business, like Shop::other_role, is never returned here.
std::int64_t role_id(const std::string& key, const std::string& scope = "org") {
  return admin().id("SELECT id FROM core.roles WHERE key = $1 AND scope = $2 AND organization_id IS NULL", key, scope);
}

// Runs any single-value query as the administrator; the tests pass only count(*) queries, so the
// value is a row count.
std::int64_t count(const std::string& sql) { return admin().id(sql); }

// A shop with two stores and its owner Ana; a manager Marta who may manage
// users but owns nothing; and another business with its own member and role.
struct Shop {
  // Ids filled by build_shop; they stay 0 only on a Shop that was never built.
  std::int64_t org = 0, main_store = 0, north_store = 0;
  std::int64_t ana = 0, ana_member = 0, marta = 0, marta_member = 0;
  // The other business's ids. Luis is its owner and other_role is a role owned by that business
  // alone; both are used to check that nothing of another business can be reached or assigned.
  std::int64_t other_org = 0, other_store = 0, luis = 0, other_role = 0;
};

// Inserts the whole shop in one administrator transaction, so a test sees either all of it or
// none. Only Luis gets a known password hash, because his is the account whose password must stay
// unchanged.
Shop build_shop() {
  return admin().write([](pqxx::work& tx) {
    Shop s;
    s.org = test::insert_business(tx, {.name = "Colmado Ana", .slug = "colmado-ana"});
    // Principal is the default store and Norte is not, which lets a chosen default store be told
    // apart from the fallback.
    s.main_store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.north_store = test::insert_store(tx, {.org = s.org, .name = "Norte", .code = "NOR"});
    s.ana = test::insert_user(tx, {.email = "ana@colmado.do", .name = "Ana Dueña"});
    s.ana_member = test::insert_membership(tx, {.org = s.org, .user = s.ana, .role = "owner"});
    s.marta = test::insert_user(tx, {.email = "marta@colmado.do", .name = "Marta Gerente"});
    s.marta_member = test::insert_membership(tx, {.org = s.org, .user = s.marta, .role = "manager"});
    s.other_org = test::insert_business(tx, {.name = "Otro", .slug = "otro"});
    s.other_store = test::insert_store(tx, {.org = s.other_org, .name = "Otra", .code = "OTR", .is_default = true});
    // Luis's address is stored in mixed case; later tests type it in other cases to show that the
    // lookup ignores case while the stored spelling is kept.
    s.luis = test::insert_user(tx, {.email = "Luis@Otro.do", .name = "Luis Otro",
                                    .password_hash = test::password_hash_of("clave-de-luis")});
    test::insert_membership(tx, {.org = s.other_org, .user = s.luis, .role = "owner"});
    // exec_params1 expects exactly one row; column 0 is the returned id.
    s.other_role = tx.exec_params1("INSERT INTO core.roles (scope, organization_id, key, name) VALUES ('org', $1, "
                                   "'bodega', 'Bodega') RETURNING id",
                                   s.other_org)[0]
                       .as<std::int64_t>();
    return s;
  });
}

// Builds a session directly with test::sign_in instead of going through auth_login, always at the
// main store and with only org.users.manage. Ana and Marta therefore get identical sessions, so
// the owner-only and last-owner outcomes the tests expect must come from the memberships stored in
// the database, not from the session.
void act_as(const Shop& s, std::int64_t user, const std::string& name) {
  test::sign_in({.user = user,
                 .org = s.org,
                 .store = s.main_store,
                 .permissions = {"org.users.manage"},
                 .name = name,
                 .org_name = "Colmado Ana",
                 .store_name = "Principal"});
}

// Builds a full user_save payload for a new member, Carla, with no roles, then overwrites whole
// keys from fields. Passing nullptr therefore nulls a field. For example, {{"password", nullptr}}
// leaves the password null, and a test passing {{"roles", {5}}} gets roles [5] with membership_id
// still null, which means a new member.
json user_input(json fields) {
  json input = {{"membership_id", nullptr}, {"name", "Carla Caja"}, {"email", "carla@colmado.do"},
                {"password", "clave-de-carla"}, {"title", nullptr}, {"default_store_id", nullptr},
                {"is_active", true}, {"roles", json::array()}};
  for (auto& [key, value] : fields.items()) input[key] = value;
  return json{{"input", input}};
}

// Reads the flag as the administrator, outside the dispatcher, so the check does not depend on the
// signed-in session.
bool is_active(std::int64_t membership) {
  return admin().row("SELECT is_active FROM core.org_memberships WHERE id = $1", membership)[0].as<bool>();
}

// Every test starts from wiped data with a freshly built shop and Ana signed in. TearDown signs
// out so no session leaks into the next test.
class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data is reset first because build_shop inserts fixed slugs and e-mails that would
    // collide with a previous test's rows.
    TestCluster::shared().reset_data();
    shop = build_shop();
    act_as(shop, shop.ana, "Ana Dueña");
  }
  void TearDown() override { test::sign_out(); }

  Shop shop;
};

TEST_F(Users, CashierCreatedWithStoreAndRolesSignsInWithExactlyTheCashiersRights) {
  // Id of the shared Cashier role; the request sends it twice alongside roles that must be
  // dropped.
  auto cashier = role_id("cashier");
  // Twice the same role, a platform role and another business's role: the cashier role is kept once.
  json id = call_ok("user_save", user_input({{"name", "  Carla Caja  "}, {"email", "  Carla@Colmado.DO "},
                                             {"title", "  Cajera  "}, {"default_store_id", shop.north_store},
                                             {"roles", {cashier, role_id("super_admin", "platform"), shop.other_role,
                                                        cashier}}}));
  // For a new member, user_save answers with the id of the membership it created.
  ASSERT_TRUE(id.is_number_integer());
  auto membership = id.get<std::int64_t>();

  // users_list returns the caller's user id as "me", plus the business's members, the assignable
  // roles and the stores.
  json list = call_ok("users_list");
  EXPECT_EQ(list["me"], shop.ana);
  json carla;
  // Carla is found by membership id, because members come back sorted by name rather than by
  // creation order.
  for (const auto& m : list["members"])
    if (m["membership_id"] == membership) carla = m;
  ASSERT_FALSE(carla.is_null()) << list.dump();
  EXPECT_EQ(carla["email"], "carla@colmado.do");
  EXPECT_EQ(carla["name"], "Carla Caja");
  EXPECT_EQ(carla["title"], "Cajera");
  EXPECT_EQ(carla["store_name"], "Norte");
  // "roles" is the display text of the role names and "role_ids" the ids. Only one cashier id
  // remains once the duplicate, the platform role and the other business's role have been dropped.
  EXPECT_EQ(carla["roles"], "Cashier");
  EXPECT_EQ(carla["role_ids"], json::array({cashier}));
  EXPECT_TRUE(carla["last_login_at"].is_null());
  // Members by name; assignable roles are the four system ones (no platform, no other business's).
  EXPECT_EQ(list["members"][0]["name"], "Ana Dueña");
  std::vector<std::string> role_names;
  for (const auto& r : list["roles"]) role_names.push_back(r["name"]);
  // Expected in name order. Only the four shared org roles are offered; the other business's
  // Bodega role and the platform roles are not.
  EXPECT_EQ(role_names, (std::vector<std::string>{"Cashier", "Inventory User", "Manager", "Store Owner"}));
  for (const auto& r : list["roles"]) EXPECT_EQ(r["is_system"], true) << r.dump();
  EXPECT_EQ(list["stores"], json::array({json{{"id", shop.main_store}, {"name", "Principal"}},
                                         json{{"id", shop.north_store}, {"name", "Norte"}}}));

  // The save is expected to have written a single audit event, read here as one row.
  auto audit = admin().row("SELECT verb, entity_type, entity_id, after::text FROM audit.events");
  EXPECT_EQ(audit[0].as<std::string>(), "user.saved");
  EXPECT_EQ(audit[1].as<std::string>(), "membership");
  EXPECT_EQ(audit[2].as<std::string>(), std::to_string(membership));
  // Both sides are parsed before comparing, so key order and spacing are ignored. The audit keeps
  // the trimmed, lower-cased e-mail and the deduplicated role list.
  EXPECT_EQ(nlohmann::json::parse(audit[3].as<std::string>()),
            nlohmann::json::parse(R"({"email": "carla@colmado.do", "roles": [)" + std::to_string(cashier) + "]}"));
  // An account created with a password typed by someone else is flagged so its holder must change
  // it.
  EXPECT_TRUE(admin().row("SELECT must_change_password FROM core.users WHERE email = 'carla@colmado.do'")[0].as<bool>());

  test::sign_out();
  // Carla signs in through auth_login with an upper-case address, so the e-mail lookup is
  // case-insensitive.
  json session = call_ok("auth_login", {{"email", "CARLA@colmado.do"}, {"password", "clave-de-carla"}});
  EXPECT_EQ(session["permissions"], kCashierPermissions);
  // The session opens at the default store chosen when she was saved (Norte), not at the
  // business's default store.
  EXPECT_EQ(session["store_id"], shop.north_store);
  EXPECT_EQ(session["is_owner"], false);
  // Her permissions lack org.users.manage, and the NCF list is outside the cashier set as well.
  EXPECT_EQ(call_refused("users_list"), "Sin permiso");
  EXPECT_EQ(call_refused("ncf_list"), "Sin permiso");
}

TEST_F(Users, DeactivatedMemberCannotSignInUntilReactivated) {
  // The first save leaves her active; each toggle flips the flag and returns the new value.
  auto membership = call_ok("user_save", user_input({{"roles", {role_id("cashier")}}})).get<std::int64_t>();
  EXPECT_EQ(call_ok("user_toggle", {{"membershipId", membership}}), false);
  EXPECT_EQ(call_ok("user_toggle", {{"membershipId", membership}}), true);
  EXPECT_EQ(call_ok("user_toggle", {{"membershipId", membership}}), false);
  // Every toggle is audited with the resulting flag in after, three events in creation order.
  auto toggles = admin().exec("SELECT after::text FROM audit.events WHERE verb = 'user.toggled' ORDER BY id");
  ASSERT_EQ(toggles.size(), 3u);
  EXPECT_EQ(json::parse(toggles[0][0].as<std::string>()), json::parse(R"({"is_active": false})"));

  test::sign_out();
  // With her only membership inactive, login finds no business for her, while the account itself
  // still exists.
  EXPECT_EQ(call_refused("auth_login", {{"email", "carla@colmado.do"}, {"password", "clave-de-carla"}}),
            "Este usuario no pertenece a ningún negocio.");
  // Ana signs back in to toggle again; the fourth toggle turns false back to true, and login works
  // again.
  act_as(shop, shop.ana, "Ana Dueña");
  call_ok("user_toggle", {{"membershipId", membership}});
  test::sign_out();
  EXPECT_EQ(call_ok("auth_login", {{"email", "carla@colmado.do"}, {"password", "clave-de-carla"}})["name"],
            "Carla Caja");
}

// Marta manages users but owns nothing; Ana is the one active owner.
TEST_F(Users, NeitherCommandRemovesTheLastOwnerOrTheCallerThemself) {
  // Ids of the shared owner and manager roles.
  auto owner = role_id("owner"), manager = role_id("manager");
  // Edits Ana's own membership with her current data, the owner role and a null password, so the
  // password is left alone. Overrides are merged first and then passed through user_input, which
  // fills in the remaining defaults.
  auto ana_edit = [&](json fields) {
    json base = {{"membership_id", shop.ana_member}, {"name", "Ana Dueña"}, {"email", "ana@colmado.do"},
                 {"password", nullptr}, {"roles", {owner}}};
    for (auto& [k, v] : fields.items()) base[k] = v;
    return user_input(base);
  };
  struct Case {
    std::string what;
    std::int64_t actor;
    std::string command;
    json args;
    std::string error;
  };
  const std::string last_owner = "Debe quedar al menos un propietario activo.";
  const std::string self = "No puedes desactivar tu propia cuenta.";
  // The order of checks shows in the expected errors. Ana saving herself inactive gets the self
  // error even though she is also the last owner. Ana dropping her own owner role, while staying
  // active, gets the last-owner error.
  std::vector<Case> cases = {
      {"toggle off the last owner", shop.marta, "user_toggle", {{"membershipId", shop.ana_member}}, last_owner},
      {"save the last owner inactive", shop.marta, "user_save", ana_edit({{"is_active", false}}), last_owner},
      {"save the last owner without the owner role", shop.marta, "user_save", ana_edit({{"roles", {manager}}}),
       last_owner},
      {"toggle oneself", shop.ana, "user_toggle", {{"membershipId", shop.ana_member}}, self},
      {"save oneself inactive", shop.ana, "user_save", ana_edit({{"is_active", false}, {"roles", {owner, manager}}}),
       self},
      {"save the last owner, oneself, without the owner role", shop.ana, "user_save",
       ana_edit({{"roles", {manager}}}), last_owner},
  };
  // act_as replaces the session for each case, so the actor changes without signing out.
  for (const auto& c : cases) {
    act_as(shop, c.actor, "alguien");
    EXPECT_EQ(call_refused(c.command, c.args), c.error) << c.what;
  }
  // Every refusal left Ana active, still holding the owner role, and wrote no audit event.
  EXPECT_TRUE(is_active(shop.ana_member));
  EXPECT_EQ(count("SELECT count(*) FROM core.member_roles WHERE membership_id = " + std::to_string(shop.ana_member) +
                  " AND role_id = " + std::to_string(owner)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM audit.events"), 0);

  // Still allowed: keeping the owner role while adding another, and switching
  // off a member while another owner stays.
  act_as(shop, shop.marta, "Marta Gerente");
  // Marta is no owner, yet she may save Ana as long as the owner role stays among Ana's roles.
  call_ok("user_save", ana_edit({{"roles", {manager, owner}}}));
  act_as(shop, shop.ana, "Ana Dueña");
  // Marta holds no owner role, so switching her off leaves Ana as owner and only the self rule
  // could apply; Ana is not Marta, so the toggle passes and returns false.
  EXPECT_EQ(call_ok("user_toggle", {{"membershipId", shop.marta_member}}), false);
}

// Ana and Bea own the shop; Marta switches both off at the same moment. A
// share lock on the memberships holds every write until both commands have
// done their checks, so without one-at-a-time owner changes both would pass.
TEST_F(Users, TwoOwnersSwitchedOffAtOnceLeaveOneOwner) {
  // Id of the shared owner role, which the save commands keep on the member while switching them
  // off.
  auto owner = role_id("owner");
  struct Pair {
    std::string what;
    std::string first, second;
  };
  // Each pairing gets its own reset and rebuild, since a run leaves one owner switched off.
  for (const Pair& p : std::vector<Pair>{{"toggle and toggle", "user_toggle", "user_toggle"},
                                         {"toggle and save", "user_toggle", "user_save"},
                                         {"save and save", "user_save", "user_save"}}) {
    TestCluster::shared().reset_data();
    shop = build_shop();
    // Bea is inserted as a second owner, so either switch-off alone would pass the last-owner
    // check.
    auto bea = admin().write([&](pqxx::work& tx) {
      auto user = test::insert_user(tx, {.email = "bea@colmado.do", .name = "Bea"});
      return test::insert_membership(tx, {.org = shop.org, .user = user, .role = "owner"});
    });
    // Marta acts because she is neither of the two owners, so the self rule cannot be what refuses
    // one of the commands.
    act_as(shop, shop.marta, "Marta Gerente");
    // A toggle needs only the membership id. A save sends the member's own e-mail, a null
    // password, the owner role and is_active false, so both command kinds try to switch off an
    // owner without touching ownership.
    auto args_for = [&](const std::string& command, std::int64_t member, const std::string& email) {
      if (command == "user_toggle") return json{{"membershipId", member}};
      return user_input({{"membership_id", member}, {"email", email}, {"password", nullptr}, {"is_active", false},
                         {"roles", {owner}}});
    };
    // Declared outside the block so the results outlive the held lock.
    std::future<Outcome> a, b;
    {
      // In PostgreSQL a SHARE lock conflicts with the ROW EXCLUSIVE lock that row writes take, so
      // no membership write can proceed until this transaction ends.
      pqxx::work hold(admin().connection());
      hold.exec("LOCK TABLE core.org_memberships IN SHARE MODE");
      // send_command returns at once with a future; both commands run while the lock is held.
      a = test::send_command(p.first, args_for(p.first, shop.ana_member, "ana@colmado.do"));
      b = test::send_command(p.second, args_for(p.second, bea, "bea@colmado.do"));
      // Both wait: one at the membership lock, the other behind it (or, without
      // the owner lock, both at the membership lock).
      auto watcher = TestCluster::shared().admin();
      // The poll runs on a separate connection through a nontransaction. Each query then sees
      // fresh pg_stat_activity, which PostgreSQL otherwise holds as one snapshot for a whole
      // transaction. Two or more backends waiting on a lock in this database means both commands
      // are blocked.
      bool both_wait = test::wait_until(p.what + ": both commands waiting on a lock", [&] {
        pqxx::nontransaction look(*watcher);
        return look.exec1("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                          "datname = current_database()")[0]
                   .as<int>() >= 2;
      });
      // Releasing the lock lets both commands go on from where they were waiting.
      hold.commit();
      // The commands are answered either way before the race is judged.
      if (!both_wait) {
        a.wait();
        b.wait();
        FAIL() << p.what << ": the race was not run";
      }
    }
    // Exactly one of the two must succeed, and the refused one must give the last-owner error.
    Outcome ra = a.get(), rb = b.get();
    EXPECT_NE(ra.ok, rb.ok) << p.what << ": " << ra.error << " / " << rb.error;
    EXPECT_EQ((ra.ok ? rb : ra).error, "Debe quedar al menos un propietario activo.") << p.what;
    // Counts active owners of this business through membership, member role and role; exactly one
    // must remain.
    EXPECT_EQ(count("SELECT count(*) FROM core.org_memberships m JOIN core.member_roles mr ON mr.membership_id = m.id "
                    "JOIN core.roles r ON r.id = mr.role_id WHERE r.key = 'owner' AND m.is_active AND "
                    "m.organization_id = " + std::to_string(shop.org)),
              1)
        << p.what;
  }
}

// Accounts are shared between businesses: a password typed here is set only
// on an account no other business uses, and otherwise refused, never dropped.
TEST_F(Users, PasswordIsSetOnlyOnAccountsOfThisBusinessAlone) {
  auto cashier = role_id("cashier");
  // Reads Luis's stored hash directly so the test can prove that no refused or passwordless save
  // changed it.
  auto luis_hash = [&] { return admin().row("SELECT password_hash FROM core.users WHERE id = $1", shop.luis)[0].as<std::string>(); };
  const std::string before = luis_hash();
  const std::string refused =
      "Esta cuenta también pertenece a otro negocio: solo su titular puede cambiar la contraseña, desde su perfil. "
      "Deja la contraseña vacía.";

  // A new member whose e-mail matches Luis's account, in another case, with a password typed:
  // refused, because the account also belongs to the other business.
  EXPECT_EQ(call_refused("user_save", user_input({{"email", "luis@otro.do"}, {"name", "Otro nombre"},
                                                  {"password", "clave-nueva-1"}, {"roles", {cashier}}})),
            refused);
  // The same save without a password passes and adds Luis's existing account to this business. The
  // typed name "Otro nombre" does not replace the account's name, as the check below shows.
  auto luis_here = call_ok("user_save", user_input({{"email", "LUIS@otro.do"}, {"name", "Otro nombre"},
                                                    {"password", nullptr}, {"roles", {cashier}}}))
                       .get<std::int64_t>();
  auto audit = admin().row("SELECT after->>'email' FROM audit.events WHERE verb = 'user.saved'");
  EXPECT_EQ(audit[0].as<std::string>(), "Luis@Otro.do");
  // Editing his new membership here with a password is refused the same way.
  EXPECT_EQ(call_refused("user_save", user_input({{"membership_id", luis_here}, {"email", "luis@otro.do"},
                                                  {"password", "clave-nueva-1"}, {"roles", {cashier}}})),
            refused);
  // After all of this his hash and account name are exactly as before.
  EXPECT_EQ(luis_hash(), before);
  EXPECT_EQ(admin().row("SELECT name FROM core.users WHERE id = $1", shop.luis)[0].as<std::string>(), "Luis Otro");
  // A second new membership for an account already in this business is refused as a duplicate.
  EXPECT_EQ(call_refused("user_save", user_input({{"email", "luis@OTRO.do"}, {"password", nullptr},
                                                  {"roles", {cashier}}})),
            "Ya existe una cuenta con ese correo.");

  // Carla belongs here alone: her password may be set, and kept when left out.
  auto carla = call_ok("user_save", user_input({{"roles", {cashier}}})).get<std::int64_t>();
  // Carla has no other business, so a typed password is set on her account.
  call_ok("user_save", user_input({{"membership_id", carla}, {"password", "otra-clave-9"}, {"roles", {cashier}}}));
  // An empty password on an existing member keeps the current one; the login below still uses
  // otra-clave-9.
  call_ok("user_save", user_input({{"membership_id", carla}, {"password", ""}, {"roles", {cashier}}}));
  test::sign_out();
  EXPECT_TRUE(call("auth_login", {{"email", "carla@colmado.do"}, {"password", "otra-clave-9"}}).ok);
}

TEST_F(Users, BadInputIsRefusedAndNothingIsWritten) {
  auto cashier = role_id("cashier");
  struct Case {
    json fields;
    std::string error;
  };
  // Each case starts from the new-member defaults. "carla.colmado.do" has no @ and counts as a
  // missing field. "ñandúes" is 7 characters but 9 bytes in UTF-8, so the length is counted in
  // characters. Sending only a platform role and another business's role leaves no role, hence the
  // required-field error. An id 100000 above a real one stands for a row that does not exist.
  std::vector<Case> cases = {
      {{{"name", "   "}, {"roles", {cashier}}}, "Completa los campos obligatorios."},
      {{{"email", "carla.colmado.do"}, {"roles", {cashier}}}, "Completa los campos obligatorios."},
      {{{"name", std::string(121, 'a')}, {"roles", {cashier}}}, "Nombre no puede tener más de 120 caracteres."},
      {{{"password", "1234567"}, {"roles", {cashier}}}, "La contraseña debe tener al menos 8 caracteres."},
      {{{"password", "ñandúes"}, {"roles", {cashier}}}, "La contraseña debe tener al menos 8 caracteres."},
      // Only an e-mail without an account asks for a password, and says so.
      {{{"password", ""}, {"roles", {cashier}}}, "Ese correo aún no tiene cuenta: escribe una contraseña para crearla."},
      {{{"password", nullptr}, {"roles", {cashier}}},
       "Ese correo aún no tiene cuenta: escribe una contraseña para crearla."},
      {{{"roles", {role_id("super_admin", "platform"), shop.other_role}}}, "Este campo es obligatorio."},
      {{{"membership_id", shop.other_role + 100000}, {"roles", {cashier}}}, "No encontrado"},
      // A default store of another business, or of none, is not "no store".
      {{{"default_store_id", shop.other_store}, {"roles", {cashier}}}, "No encontrado"},
      {{{"default_store_id", shop.other_store + 100000}, {"roles", {cashier}}}, "No encontrado"},
      {{{"membership_id", shop.marta_member}, {"email", "marta@colmado.do"}, {"default_store_id", shop.other_store},
        {"roles", {cashier}}},
       "No encontrado"},
  };
  // Each refusal is checked on its own; the payload is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(call_refused("user_save", user_input(c.fields)), c.error) << c.fields.dump();
  // A membership of the other business is not found either.
  auto luis_there = admin().id("SELECT id FROM core.org_memberships WHERE user_id = $1", shop.luis);
  EXPECT_EQ(call_refused("user_save", user_input({{"membership_id", luis_there}, {"password", nullptr},
                                                  {"roles", {cashier}}})),
            "No encontrado");
  EXPECT_EQ(call_refused("user_toggle", {{"membershipId", luis_there}}), "No encontrado");
  // No account, audit event or toggle came out of any refusal, and Luis's membership is still
  // active.
  EXPECT_EQ(count("SELECT count(*) FROM core.users WHERE email = 'carla@colmado.do'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit.events"), 0);
  EXPECT_TRUE(is_active(luis_there));

  // The refused edit that gave Marta another business's store left her default store unset.
  EXPECT_EQ(admin().row("SELECT default_store_id IS NULL FROM core.org_memberships WHERE id = $1",
                        shop.marta_member)[0].as<bool>(),
            true);

  // A title is cut to 60 characters, a blank one is none; the business's own store is kept.
  auto id = call_ok("user_save", user_input({{"title", std::string(61, 't')}, {"default_store_id", shop.north_store},
                                             {"roles", {cashier}}}))
                .get<std::int64_t>();
  // A 61-character title is stored cut to 60, and the business's own Norte store is kept as the
  // default.
  auto row = admin().row("SELECT length(title), default_store_id FROM core.org_memberships WHERE id = $1", id);
  EXPECT_EQ(row[0].as<int>(), 60);
  EXPECT_EQ(row[1].as<std::int64_t>(), shop.north_store);
}

// Marta manages users but owns nothing: she may not make herself or anyone
// else an owner, nor take the role from an owner; an owner may do both.
TEST_F(Users, OnlyAnOwnerGrantsOrRemovesTheOwnerRole) {
  auto owner = role_id("owner"), manager = role_id("manager"), cashier = role_id("cashier");
  // Bea is a second owner, so removing her owner role cannot trip the last-owner rule; only the
  // caller not being an owner can refuse it.
  auto bea = admin().write([&](pqxx::work& tx) {
    auto user = test::insert_user(tx, {.email = "bea@colmado.do", .name = "Bea"});
    return test::insert_membership(tx, {.org = shop.org, .user = user, .role = "owner"});
  });
  // Edits an existing member with a null password, keeping their password, and the given role
  // list.
  auto edit = [&](std::int64_t member, const std::string& email, json roles) {
    return user_input({{"membership_id", member}, {"email", email}, {"password", nullptr}, {"roles", roles}});
  };
  const std::string owners_only = "Solo un propietario puede dar o quitar el rol de propietario.";
  struct Case {
    std::string what;
    json args;
  };
  // Each case grants or removes the owner role, through Marta's own membership, a new member or
  // Bea's.
  const std::vector<Case> refused = {
      {"herself owner", edit(shop.marta_member, "marta@colmado.do", {manager, owner})},
      {"herself owner alone", edit(shop.marta_member, "marta@colmado.do", {owner})},
      {"a new member owner", user_input({{"roles", {cashier, owner}}})},
      {"the owner role taken from one of two owners", edit(bea, "bea@colmado.do", {manager})},
  };
  act_as(shop, shop.marta, "Marta Gerente");
  for (const auto& c : refused) EXPECT_EQ(call_refused("user_save", c.args), owners_only) << c.what;
  // Only Bea's owner role remains; Marta did not gain one.
  EXPECT_EQ(count("SELECT count(*) FROM core.member_roles mr JOIN core.roles r ON r.id = mr.role_id WHERE r.key = "
                  "'owner' AND mr.membership_id IN (" + std::to_string(shop.marta_member) + ", " + std::to_string(bea) +
                  ")"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM core.users WHERE email = 'carla@colmado.do'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit.events"), 0);
  // What leaves ownership as it was stays hers to change.
  call_ok("user_save", edit(shop.marta_member, "marta@colmado.do", {manager, cashier}));
  call_ok("user_save", edit(bea, "bea@colmado.do", {owner, manager}));

  // An owner may do both; the new owner then may too.
  act_as(shop, shop.ana, "Ana Dueña");
  // As owner, Ana makes Marta an owner. Marta's session is rebuilt unchanged, so only her stored
  // role decides that she now passes both checks.
  call_ok("user_save", edit(shop.marta_member, "marta@colmado.do", {manager, owner}));
  act_as(shop, shop.marta, "Marta Gerente");
  call_ok("user_save", edit(bea, "bea@colmado.do", {manager}));
  // A new member saved with only the owner role: Marta, now an owner, may grant it.
  call_ok("user_save", user_input({{"roles", {owner}}}));
}

// Statements a business session could send, were a command to let SQL through:
// none may change a role, grant or permission that other businesses share.
TEST_F(Users, BusinessSessionCannotChangeSharedRoles) {
  // A pooled connection opened with this business and Ana as its request context, as a business
  // command would get one.
  auto pool = TestCluster::shared().state()->pool();
  auto conn = db::db_conn(*pool, db::RequestContext{shop.org, shop.ana, false});
  ASSERT_TRUE(conn) << conn.error().full_text();
  // A role owned by this business. It is both a target, moved to shared in one attempt, and the
  // control that must stay writable at the end.
  auto own_role = admin().id("INSERT INTO core.roles (scope, organization_id, key, name) VALUES ('org', $1, 'caja2', "
                             "'Caja 2') RETURNING id",
                             shop.org);
  auto other_member = admin().id("SELECT id FROM core.org_memberships WHERE user_id = $1", shop.luis);
  const std::string cashier = std::to_string(role_id("cashier"));
  const std::string owner = std::to_string(role_id("owner"));
  // Fingerprints the shared tables in one row: ids, names and owning business of every role,
  // permission keys and names, and the row counts of role_permissions, user_platform_roles and
  // member_roles.
  const std::string seed = "SELECT (SELECT string_agg(id || name || coalesce(organization_id, 0), ',' ORDER BY id) FROM "
                           "core.roles), (SELECT count(*) FROM core.role_permissions), (SELECT string_agg(key || name, "
                           "',' ORDER BY id) FROM core.permissions), (SELECT count(*) FROM core.user_platform_roles), "
                           "(SELECT count(*) FROM core.member_roles)";
  // Joins every column's text with "|" so two snapshots compare as plain strings.
  auto snapshot = [&] {
    auto row = admin().row(seed);
    std::string out;
    for (const auto& f : row) out += std::string(f.c_str()) + "|";
    return out;
  };
  const std::string before = snapshot();
  // Each statement targets a shared role, grant or permission, a platform role, or the other
  // business's membership.
  const std::vector<std::string> attempts = {
      "UPDATE core.roles SET name = 'Dueño' WHERE id = " + owner,
      "DELETE FROM core.roles WHERE id = " + cashier,
      "INSERT INTO core.roles (scope, organization_id, key, name) VALUES ('org', NULL, 'jefe', 'Jefe')",
      "UPDATE core.roles SET organization_id = NULL WHERE id = " + std::to_string(own_role),
      "INSERT INTO core.role_permissions (role_id, permission_id) SELECT " + cashier +
          ", id FROM core.permissions WHERE key = 'org.users.manage'",
      "DELETE FROM core.role_permissions WHERE role_id = " + owner,
      "UPDATE core.permissions SET key = 'org.x' WHERE key = 'org.users.manage'",
      "DELETE FROM core.permissions WHERE key = 'org.sales.void'",
      "INSERT INTO core.permissions (scope, key, name) VALUES ('org', 'org.todo', 'Todo')",
      "INSERT INTO core.user_platform_roles (user_id, role_id) VALUES (" + std::to_string(shop.ana) + ", " +
          std::to_string(role_id("super_admin", "platform")) + ")",
      "INSERT INTO core.member_roles (membership_id, role_id) VALUES (" + std::to_string(other_member) + ", " +
          cashier + ")",
      "INSERT INTO core.member_roles (membership_id, role_id) VALUES (" + std::to_string(shop.marta_member) + ", " +
          std::to_string(role_id("support", "platform")) + ")",
      "DELETE FROM core.member_roles WHERE membership_id = " + std::to_string(other_member),
  };
  // Each attempt runs in its own transaction, so an error in one does not abort the rest. Under
  // row-level security an UPDATE or DELETE simply sees no rows to touch, while a refused INSERT
  // raises a policy error. Either outcome passes. A failed transaction is never committed, so pqxx
  // rolls it back when it is destroyed.
  for (const auto& sql : attempts) {
    try {
      pqxx::work tx(conn->get());
      auto result = tx.exec(sql);
      EXPECT_EQ(result.affected_rows(), 0u) << sql;
      tx.commit();
    } catch (const pqxx::sql_error& e) {
      EXPECT_NE(std::string(e.what()).find("violates row-level security policy"), std::string::npos) << sql << ": "
                                                                                                   << e.what();
    }
  }
  // The shared tables read exactly as before any attempt.
  EXPECT_EQ(snapshot(), before);

  // What belongs to the business itself stays writable.
  pqxx::work tx(conn->get());
  // The business's own role is visible and updatable through the same connection: one row changes.
  EXPECT_EQ(tx.exec("UPDATE core.roles SET name = 'Caja dos' WHERE id = " + std::to_string(own_role)).affected_rows(),
            1u);
  // Granting a permission to its own role and assigning that role to Marta are both expected to go
  // through without a policy error.
  tx.exec("INSERT INTO core.role_permissions (role_id, permission_id) SELECT " + std::to_string(own_role) +
          ", id FROM core.permissions WHERE key = 'org.sales.create'");
  tx.exec("INSERT INTO core.member_roles (membership_id, role_id) VALUES (" + std::to_string(shop.marta_member) +
          ", " + std::to_string(own_role) + ")");
  tx.commit();
}

}  // namespace

// What another till (or the owner at the server) does to a logged-in member
// takes effect at the member's next command: the session ends, in the
// session-expired words, and the till is logged out. Saving the member with
// the roles they had changes nothing.
TEST_F(Users, PausedRemovedOrDeletedMemberIsLoggedOutAtTheNextCommand) {
  struct Case {
    const char* what;
    // Parameter $1 is the membership id.
    const char* change;  // run by the administrator with the membership id ($1)
    bool ends;
  };
  // Every real change ends the session, including a role being added. In the last case the
  // member's role rows are deleted and reinserted in one statement, leaving the same role set, and
  // the session is expected to survive.
  const Case cases[] = {
      {"member paused", "UPDATE core.org_memberships SET is_active = false WHERE id = $1", true},
      {"role taken away", "DELETE FROM core.member_roles WHERE membership_id = $1", true},
      {"another role given",
       "INSERT INTO core.member_roles (membership_id, role_id) SELECT $1, id FROM core.roles "
       "WHERE key = 'manager' AND organization_id IS NULL",
       true},
      {"account disabled",
       "UPDATE core.users SET is_active = false WHERE id = (SELECT user_id FROM core.org_memberships WHERE id = $1)",
       true},
      {"account deleted", "DELETE FROM core.users WHERE id = (SELECT user_id FROM core.org_memberships WHERE id = $1)",
       true},
      {"saved with the same roles",
       "WITH gone AS (DELETE FROM core.member_roles WHERE membership_id = $1 RETURNING membership_id, role_id) "
       "INSERT INTO core.member_roles SELECT * FROM gone",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string email = "carla" + std::to_string(n++) + "@colmado.do";
    // The previous case ended signed out, so Ana signs in again to create the next member.
    act_as(shop, shop.ana, "Ana Dueña");
    auto membership =
        call_ok("user_save", user_input({{"email", email}, {"roles", {role_id("cashier")}}})).get<std::int64_t>();
    test::sign_out();
    // The member signs in for real and runs one command first, proving the session was live before
    // the change.
    call_ok("auth_login", {{"email", email}, {"password", "clave-de-carla"}});
    call_ok("customers_list", json::object());

    // The change is made directly as the administrator, outside the member's session.
    admin().exec(c.change, membership);
    if (c.ends) {
      // The next command is refused with the session-expired message, and auth_session then
      // reports no session.
      EXPECT_EQ(call_refused("customers_list", json::object()), "Tu sesión expiró. Vuelve a iniciar sesión.");
      EXPECT_TRUE(call_ok("auth_session").is_null());
    } else {
      // After an unchanged role set the member keeps working and is still signed in.
      call_ok("customers_list", json::object());
      EXPECT_FALSE(call_ok("auth_session").is_null());
    }
    // Signing out makes sure each case starts without the previous member's session.
    test::sign_out();
  }
}
