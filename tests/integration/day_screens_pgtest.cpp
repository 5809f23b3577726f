// The dashboard's figures, the search across the business, and the user's own
// profile and password, through the dispatcher as the screens call them.
#include <gtest/gtest.h>

#include <string>

#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::TestCluster;

namespace {

// Sellers may open the dashboard and check out, but without org.sales.view; the dashboard cases
// show such a session's recent list holds only the sales it created.
const std::vector<std::string> kSeller = {"org.dashboard.view", "org.sales.create"};
// Manager rights add viewing and voiding sales and viewing products and customers, so global
// search returns all three kinds for this set.
const std::vector<std::string> kManager = {"org.dashboard.view", "org.sales.create", "org.sales.view",
                                           "org.sales.void",     "org.products.view", "org.customers.view"};
// Both users get this one password, so either can sign in with it and the password tests can pass
// it as the current one.
const std::string kPassword = "clave-segura-1";

// Amounts are in cents, so 5000 is one unit of the 50.00 product; the dashboard and search figures
// below are sums of these.
json cash(std::int64_t amount) { return {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", amount}}; }
json credit(std::int64_t amount) { return {{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", amount}}; }

// Keeps the order the dispatcher returned, so comparing against an expected vector checks ordering
// as well as membership.
std::vector<std::int64_t> ids_of(const json& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item["id"].get<std::int64_t>());
  return out;
}
// Like ids_of, in the dispatcher's order, so the expected product and customer names are listed in
// that order too.
std::vector<std::string> names_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"].get<std::string>());
  return out;
}

// One business with two stores, two sellers with real accounts (Pedro is a
// cashier with a membership, so his session can be rebuilt), two customers and
// a product of 50.00 (ITBIS included, untracked) to sell.
class DayTest : public ::testing::Test {
 protected:
  // The cluster is shared by every test, which is why SetUp wipes its data before inserting
  // anything.
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;
  // Ids of the rows SetUp inserts; they stay zero until SetUp runs.
  std::int64_t org = 0, store = 0, branch = 0, pedro = 0, rosa = 0, product = 0, cafeteria = 0, jose = 0;

  void SetUp() override {
    // Runs before the inserts so rows left by an earlier test don't change the counts each test
    // expects.
    cluster.reset_data();
    pqxx::work tx(admin.connection());
    org = test::insert_business(tx, {.name = "Colmado Luz", .slug = "luz"});
    store = test::insert_store(tx, {.org = org, .name = "PRIN", .code = "PRIN"});
    branch = test::insert_store(tx, {.org = org, .name = "SUC2", .code = "SUC2"});
    // A single hash serves both users, so kPassword opens both accounts.
    const std::string& hash = test::password_hash_of(kPassword);
    pedro = test::insert_user(tx, {.email = "pedro@luz.do", .name = "Pedro", .password_hash = hash});
    rosa = test::insert_user(tx, {.email = "rosa@luz.do", .name = "Rosa", .password_hash = hash});
    // Only Pedro gets a membership; Rosa is signed in through login with whatever permissions a
    // case passes.
    test::insert_membership(tx, {.org = org, .user = pedro, .default_store = store, .role = "cashier"});
    // The product is untracked, so selling it needs no stock row, and it is left out of the
    // dashboard's low_stock count.
    product = test::insert_product(tx, {.org = org, .name = "Pan sobao", .price = "50.00", .track_stock = false});
    cafeteria = test::insert_customer(
        tx, {.org = org, .name = "Cafetería Luz", .doc_type = "RNC", .doc_number = "131000001", .phone = "809-555-0101"});
    jose = test::insert_customer(tx, {.org = org, .name = "José Pérez", .doc_type = "CEDULA", .doc_number = "00112345678"});
    tx.commit();
  }

  // A store_id of 0 means the main store. The email follows the user id, which works because only
  // Pedro and Rosa ever sign in.
  void login(std::int64_t user, std::vector<std::string> permissions, std::int64_t store_id = 0) {
    test::sign_in({.user = user,
                   .org = org,
                   .store = store_id ? store_id : store,
                   .permissions = std::move(permissions),
                   .email = user == pedro ? "pedro@luz.do" : "rosa@luz.do"});
  }

  // `units` of the 50.00 product sold by `seller` in `store_id`; its id.
  std::int64_t sell(std::int64_t seller, std::int64_t units, json payments,
                    std::optional<std::int64_t> customer = std::nullopt, std::int64_t store_id = 0) {
    // Each sale signs the seller in with kSeller, so after sell() the session is that seller's and
    // callers must sign in again to act as anyone else.
    login(seller, kSeller, store_id);
    // Quantities are in thousandths, e.g. 3 units become 3000. Callers pay units × 5000, as in 3
    // units with credit(15000).
    json line = {{"product_id", product}, {"milli_qty", units * 1000}, {"unit_price", nullptr}};
    json input = {{"lines", json::array({line})}, {"payments", std::move(payments)}};
    // The key is sent only when a customer is given; every credit sale in these tests names one.
    if (customer) input["customer_id"] = *customer;
    // call_ok fails the test on an error, so the id returned always belongs to a created sale.
    return call_ok("pos_checkout", {{"input", input}})["id"].get<std::int64_t>();
  }
};

}  // namespace

// Hand count: today in the main store, 50.00 cash and 100.00 on credit count;
// the voided 50.00, yesterday's sale and the branch's sale do not. Still owed:
// 100.00 here and 150.00 at the branch. Low: the tracked product without a
// stock row (minimum 0) and the one with 1 of a minimum 5.
TEST_F(DayTest, DashboardFiguresOfTheDay) {
  // Runs the lambda in one committed transaction and hands back its result, here an unused 0.
  admin.write([&](pqxx::transaction_base& tx) {
    // Arroz has 10 against a minimum of 2 and is not low; Sin fila has no stock row; Aceite has 1
    // against 5; Viejo is made inactive. That gives 4 active products, and 2 low ones in the main
    // store.
    auto plenty = test::insert_product(tx, {.org = org, .name = "Arroz", .price = "10.00"});
    test::insert_product(tx, {.org = org, .name = "Sin fila", .price = "10.00"});
    auto scarce = test::insert_product(tx, {.org = org, .name = "Aceite", .price = "10.00"});
    auto retired = test::insert_product(tx, {.org = org, .name = "Viejo", .price = "10.00"});
    test::insert_stock(tx, org, store, plenty, "10");
    test::insert_stock(tx, org, store, scarce, "1");
    // With 100 at the branch, Aceite is not low there, so the branch's low pair differs from the
    // main store's.
    test::insert_stock(tx, org, branch, scarce, "100");
    tx.exec_params("UPDATE pos.products SET min_stock = 2 WHERE id = $1", plenty);
    tx.exec_params("UPDATE pos.products SET min_stock = 5 WHERE id = $1", scarce);
    tx.exec_params("UPDATE pos.products SET is_active = false WHERE id = $1", retired);
    return 0;
  });
  // Sold now and moved back a day below, so it shows in recent lists but not in today's figures.
  auto yesterday = sell(rosa, 1, json::array({cash(5000)}));
  auto paid = sell(pedro, 1, json::array({cash(5000)}));
  auto owed = sell(pedro, 2, json::array({credit(10000)}), jose);
  auto voided = sell(pedro, 1, json::array({cash(5000)}));
  // 150.00 on credit at the branch. The expected receivables in the main store are 25000, which is
  // 10000 here plus these 15000.
  sell(rosa, 3, json::array({credit(15000)}), cafeteria, branch);
  admin.exec("UPDATE pos.sales SET sold_at = now() - interval '1 day' WHERE id = $1", yesterday);
  // Three sales of the same moment: the higher id first.
  admin.exec("UPDATE pos.sales SET sold_at = date_trunc('minute', now()) WHERE id IN ($1, $2, $3)", paid, owed,
             voided);
  // kSeller lacks org.sales.void, so Rosa signs in with manager rights to void Pedro's sale.
  login(rosa, kManager);
  // After the void, today has 2 sales: 5000 cash plus 10000 credit gives revenue_today 15000. The
  // voided sale stays in recent lists.
  call_ok("sale_void", {{"id", voided}, {"reason", "error"}});

  struct Case {
    const char* who;
    std::int64_t user;
    std::vector<std::string> permissions;
    std::vector<std::int64_t> recent;
  };
  // The figures are the same for every case and only the recent list changes. Rosa's branch sale
  // appears in none of the lists because the session is in the main store, and a session with
  // neither view nor sell rights gets an empty list.
  const Case cases[] = {
      {"may view every sale", rosa, kManager, {voided, owed, paid, yesterday}},
      {"a seller sees only their own", pedro, kSeller, {voided, owed, paid}},
      {"another seller", rosa, kSeller, {yesterday}},
      {"neither view nor sell", rosa, {"org.dashboard.view", "org.inventory.view"}, {}},
  };
  for (const auto& c : cases) {
    login(c.user, c.permissions);
    auto stats = call_ok("dashboard_stats");
    // Compares everything except recent as one object; json equality is exact, so an extra or
    // missing key also fails.
    json figures = stats;
    figures.erase("recent");
    EXPECT_EQ(figures, (json{{"sales_today", 2},
                             {"revenue_today", 15000},
                             {"low_stock", 2},
                             {"receivables", 25000},
                             {"products", 4}}))
        << c.who;
    EXPECT_EQ(ids_of(stats["recent"]), c.recent) << c.who;
  }
  login(rosa, kManager);
  // The voided sale heads the list because it has the highest id among the three sales moved to
  // the same minute.
  auto first = call_ok("dashboard_stats")["recent"][0];
  EXPECT_EQ(first["status"], "VOIDED");
  // The cashier named is Pedro, who sold it, not Rosa, who voided it.
  EXPECT_EQ(first["cashier_name"], "Pedro");

  // The branch sees its own day.
  login(rosa, kManager, branch);
  // The branch's one sale is on credit, yet it counts as 15000 of revenue, so credit sales count
  // toward revenue_today.
  auto there = call_ok("dashboard_stats");
  EXPECT_EQ(there["sales_today"], 1);
  EXPECT_EQ(there["revenue_today"], 15000);
  EXPECT_EQ(there["low_stock"], 2);  // Arroz and Sin fila have no row there

  // org.sales.view without org.dashboard.view is refused.
  login(rosa, {"org.sales.view"});
  EXPECT_EQ(call("dashboard_stats").error, "Sin permiso");
  // With no session, the dispatcher answers with the expired-session message rather than the
  // permission one.
  test::sign_out();
  EXPECT_EQ(call("dashboard_stats").error, "Tu sesión expiró. Vuelve a iniciar sesión.");
}

TEST_F(DayTest, GlobalSearchFindsEachKindWithinTheUsersRights) {
  // The lambda returns the café product's id, which the exact-dump check further down expects.
  auto cafe = admin.write([&](pqxx::transaction_base& tx) {
    auto a = test::insert_product(
        tx, {.org = org, .name = "CAFÉ DE LA CASA", .sku = "CF-1", .barcode = "7460000000011", .price = "265.00"});
    test::insert_product(tx, {.org = org, .name = "Azúcar crema", .sku = "AZ-1", .price = "80.50"});
    // Inactive, yet the search cases still list it, unlike the dashboard's product count.
    auto c = test::insert_product(tx, {.org = org, .name = "Cafecito viejo", .price = "10.00"});
    tx.exec_params("UPDATE pos.products SET is_active = false WHERE id = $1", c);
    // A stock of 12.5 in the main store shows as 12500 in the search entry; the branch's 99 is not
    // shown to a main-store session.
    test::insert_stock(tx, org, store, a, "12.5");
    test::insert_stock(tx, org, branch, a, "99");
    return a;
  });
  // Numbers run per store, so these are 1 to 3 in the main store while the branch sale is number 1
  // there.
  auto first = sell(pedro, 1, json::array({cash(5000)}), cafeteria);   // number 1
  auto second = sell(pedro, 1, json::array({cash(5000)}), cafeteria);  // number 2
  auto third = sell(pedro, 1, json::array({cash(5000)}), jose);        // number 3
  auto branch_sale = sell(rosa, 1, json::array({cash(5000)}), std::nullopt, branch);
  // Moving first and second to the start of the minute puts them after the other sales in results,
  // second before first.
  admin.exec("UPDATE pos.sales SET sold_at = date_trunc('minute', now()) WHERE id IN ($1, $2)", first, second);
  // Third is then found by its ncf, case-insensitively: "b0200000012" matches too.
  admin.exec("UPDATE pos.sales SET ncf = 'B0200000012' WHERE id = $1", third);

  login(rosa, kManager);
  struct Case {
    const char* q;
    std::vector<std::string> products;
    std::vector<std::int64_t> sales;
    std::vector<std::string> customers;
  };
  // In "1", products match on sku or barcode (AZ-1 and 7460000000011), both customers match on
  // their documents, and sales match on number 1 or on third's ncf. Cafecito viejo is not among
  // the products even though its price is 10.00.
  const Case cases[] = {
      {"cafe", {"CAFÉ DE LA CASA", "Cafecito viejo"}, {second, first}, {"Cafetería Luz"}},
      // Names of products and customers ignore accents; a sale's customer name does not.
      {"  café ", {"CAFÉ DE LA CASA", "Cafecito viejo"}, {}, {"Cafetería Luz"}},
      {"AZUCAR", {"Azúcar crema"}, {}, {}},
      // Every digit of the text makes the sale number: "az-1" is sale 1 of each store.
      {"az-1", {"Azúcar crema"}, {branch_sale, first}, {}},
      {"0000000011", {"CAFÉ DE LA CASA"}, {}, {}},
      {"131000001", {}, {}, {"Cafetería Luz"}},
      {"00112345678", {}, {}, {"José Pérez"}},
      {"555-0101", {}, {}, {"Cafetería Luz"}},
      {"#00002", {}, {second}, {}},
      {"00000012", {}, {third}, {}},
      {"b0200000012", {}, {third}, {}},
      {"1", {"Azúcar crema", "CAFÉ DE LA CASA"}, {branch_sale, third, first}, {"Cafetería Luz", "José Pérez"}},
      {"nada parecido", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto found = call_ok("global_search", {{"q", c.q}});
    EXPECT_EQ(names_of(found["products"]), c.products) << c.q;
    EXPECT_EQ(ids_of(found["sales"]), c.sales) << c.q;
    EXPECT_EQ(names_of(found["customers"]), c.customers) << c.q;
  }

  // Numbers run per store: each sale found names its store.
  auto ones = call_ok("global_search", {{"q", "az-1"}})["sales"];
  // Two sales share number 1, one per store; the newer branch sale comes first.
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0]["store_name"], "SUC2");
  EXPECT_EQ(ones[1]["store_name"], "PRIN");
  EXPECT_EQ(ones[0]["number"], ones[1]["number"]);

  // Entries as the search view reads them: stock of the session's store.
  auto found = call_ok("global_search", {{"q", "casa"}});
  // Comparing dumps also checks key order and each exact value: 265.00 becomes 26500, and the
  // echoed q is the text sent.
  EXPECT_EQ(found.dump(), json({{"q", "casa"},
                                {"products", json::array({json{{"barcode", "7460000000011"},
                                                               {"id", cafe},
                                                               {"name", "CAFÉ DE LA CASA"},
                                                               {"price", 26500},
                                                               {"sku", "CF-1"},
                                                               {"stock", 12500}}})},
                                {"sales", json::array()},
                                {"customers", json::array()}})
                              .dump());
  auto luz = call_ok("global_search", {{"q", "luz"}});
  // Cafetería's balance is 0 because all of its sales in this test were paid in cash.
  EXPECT_EQ(luz["customers"][0].dump(), json({{"balance", 0},
                                              {"doc_number", "131000001"},
                                              {"id", cafeteria},
                                              {"name", "Cafetería Luz"},
                                              {"phone", "809-555-0101"}})
                                            .dump());
  EXPECT_EQ(luz["sales"][0]["customer_name"], "Cafetería Luz");

  // Each kind only with its permission; blanks search nothing.
  struct Rights {
    std::vector<std::string> permissions;
    bool products, sales, customers;
  };
  // A kind missing from the rights yields an empty list rather than an error; sale creation alone
  // gives three empty lists.
  const Rights rights[] = {
      {{"org.sales.view", "org.customers.view"}, false, true, true},
      {{"org.products.view"}, true, false, false},
      {{"org.sales.create"}, false, false, false},
  };
  for (const auto& r : rights) {
    login(rosa, r.permissions);
    auto result = call_ok("global_search", {{"q", "cafe"}});
    EXPECT_EQ(result["products"].empty(), !r.products);
    EXPECT_EQ(result["sales"].empty(), !r.sales);
    EXPECT_EQ(result["customers"].empty(), !r.customers);
  }
  // A q of only blanks is echoed as an empty string and searches nothing.
  EXPECT_EQ(call_ok("global_search", {{"q", " \t "}}).dump(),
            R"({"q":"","products":[],"sales":[],"customers":[]})");
  EXPECT_EQ(call("global_search", json::object()).error, "command global_search missing required key q");
}

TEST_F(DayTest, ProfileUpdateStoresTrimmedNameLanguageAndPhone) {
  login(pedro, kSeller);
  struct Case {
    json args;
    std::string name;
    const char* locale;
    std::optional<std::string> phone;
  };
  // 120 characters is the longest name accepted; the refused cases show that 121 is rejected.
  const std::string longest(120, 'a');
  // Name and phone are trimmed, and a blank phone is stored as null. Only the exact "en" is kept;
  // "EN", "fr" and "" all become "es". The phone is not checked for format, so "809" is stored.
  const Case cases[] = {
      {{{"name", "  Pedro Almonte "}, {"locale", "en"}, {"phone", " 809-555-1234 "}}, "Pedro Almonte", "en",
       "809-555-1234"},
      {{{"name", "Pedro"}, {"locale", "EN"}, {"phone", "   "}}, "Pedro", "es", std::nullopt},
      {{{"name", "Pedro"}, {"locale", "fr"}, {"phone", "809"}}, "Pedro", "es", "809"},
      {{{"name", "Pedro"}, {"locale", ""}}, "Pedro", "es", std::nullopt},
      {{{"name", longest}, {"locale", "en"}, {"phone", std::string(40, '9')}}, longest, "en", std::string(40, '9')},
  };
  for (const auto& c : cases) {
    // The answer is the new session, and the following auth_session call shows that it replaced
    // the old one.
    auto session = call_ok("profile_update", c.args);
    EXPECT_EQ(session["name"], c.name) << c.args;
    EXPECT_EQ(session["locale"], c.locale) << c.args;
    EXPECT_EQ(session["store_id"], store);
    EXPECT_EQ(call_ok("auth_session")["name"], c.name) << "the session in place is the new one";
    auto stored = call_ok("profile_get");
    // json_or_null turns nullopt into null, matching the phone that a blank input cleared.
    EXPECT_EQ(stored["phone"], json_or_null(c.phone)) << c.args;
    EXPECT_EQ(stored["locale"], c.locale);
    EXPECT_EQ(stored["email"], "pedro@luz.do");
  }

  // Messages in the language of the session that asked.
  login(pedro, kSeller);
  struct Refused {
    json args;
    const char* error;
  };
  // A name left blank after trimming is required, the limits are 120 for the name and 40 for the
  // phone, and a missing name key is refused with the dispatcher's own message.
  const Refused refused[] = {
      {{{"name", " \t "}, {"locale", "es"}}, "Este campo es obligatorio."},
      {{{"name", std::string(121, 'x')}, {"locale", "es"}}, "No puede tener más de 120 caracteres."},
      {{{"name", "Pedro"}, {"locale", "es"}, {"phone", std::string(41, '1')}}, "No puede tener más de 40 caracteres."},
      {{{"locale", "es"}}, "command profile_update missing required key name"},
  };
  for (const auto& r : refused) EXPECT_EQ(call("profile_update", r.args).error, r.error) << r.args;
  // 120 accented letters are 120 characters, not 240 bytes.
  std::string long_accented;
  // Each "é" is two bytes in UTF-8, so this name is 240 bytes long.
  for (int i = 0; i < 120; ++i) long_accented += "é";
  EXPECT_EQ(call_ok("profile_update", {{"name", long_accented}, {"locale", "es"}})["name"], long_accented);
  EXPECT_EQ(admin.row("SELECT name FROM core.users WHERE id = $1", pedro)[0].as<std::string>(), long_accented);
}

TEST_F(DayTest, PasswordChangeChecksTheCurrentOneAndIsAuditedWithIt) {
  // Set first so the test can show that a successful change clears it.
  admin.exec("UPDATE core.users SET must_change_password = true WHERE id = $1", pedro);
  login(pedro, kSeller);
  struct Refused {
    const char* current;
    std::string fresh;
    const char* error;
  };
  // A wrong current password is reported even when the new one is also too short. Seven accented
  // letters are 14 bytes but only 7 characters, and are refused.
  const Refused refused[] = {
      {"no-es-la-clave", "corta", "La contraseña actual no es correcta."},
      {"no-es-la-clave", "bastante-larga", "La contraseña actual no es correcta."},
      {kPassword.c_str(), "ááááááá", "La contraseña debe tener al menos 8 caracteres."},
      {kPassword.c_str(), std::string(129, 'x'), "La contraseña no puede tener más de 128 caracteres."},
  };
  for (const auto& r : refused)
    EXPECT_EQ(call("profile_password", {{"current", r.current}, {"new", r.fresh}}).error, r.error) << r.fresh;
  // The refused attempts write no audit rows.
  EXPECT_EQ(admin.id("SELECT count(*) FROM audit.events WHERE verb = 'user.password_changed'"), 0);

  // Eight blanks are a password: nothing is trimmed.
  const std::string blanks(8, ' ');
  // A successful change answers with null.
  EXPECT_EQ(call_ok("profile_password", {{"current", kPassword}, {"new", blanks}}), json(nullptr));
  auto row = admin.row("SELECT must_change_password, password_changed_at IS NOT NULL FROM core.users WHERE id = $1",
                       pedro);
  EXPECT_FALSE(row[0].as<bool>());
  EXPECT_TRUE(row[1].as<bool>());
  // entity_id is compared as text against Pedro's id.
  auto event = admin.row("SELECT organization_id, actor_id, entity_type, entity_id FROM audit.events WHERE verb = "
                         "'user.password_changed'");
  EXPECT_EQ(event[0].as<std::int64_t>(), org);
  EXPECT_EQ(event[1].as<std::int64_t>(), pedro);
  EXPECT_EQ(event[2].as<std::string>(), "user");
  EXPECT_EQ(event[3].as<std::string>(), std::to_string(pedro));
  // After the change, the old password no longer signs Pedro in.
  EXPECT_EQ(call("auth_login", {{"email", "pedro@luz.do"}, {"password", kPassword}}).error,
            "Correo o contraseña incorrectos.");
  EXPECT_EQ(call_ok("auth_login", {{"email", "pedro@luz.do"}, {"password", blanks}})["user_id"], pedro);
}

// When the audit row cannot be written, the password stays as it was: the
// error the user sees is true, and the old password still opens the account.
TEST_F(DayTest, PasswordChangeIsUndoneWhenItsAuditFails) {
  // The trigger makes every insert into audit.events raise, so the password change's audit step
  // fails.
  admin.exec(
      "CREATE FUNCTION audit.refuse_for_test() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'audit refused'; END $$");
  admin.exec("CREATE TRIGGER refuse_for_test BEFORE INSERT ON audit.events FOR EACH ROW EXECUTE FUNCTION "
             "audit.refuse_for_test()");
  auto before = admin.row("SELECT password_hash FROM core.users WHERE id = $1", pedro)[0].as<std::string>();
  login(pedro, kSeller);
  // call rather than call_ok, since a failure is expected.
  auto answer = call("profile_password", {{"current", kPassword}, {"new", "otra-clave-9"}});
  // Dropped right after the call and before any expectation, so nothing after it meets the
  // trigger.
  admin.exec("DROP TRIGGER refuse_for_test ON audit.events");
  admin.exec("DROP FUNCTION audit.refuse_for_test()");
  EXPECT_FALSE(answer.ok);
  // The user sees an internal-error message, not a password rule.
  EXPECT_NE(answer.error.find("Ocurrió un error interno"), std::string::npos) << answer.error;
  // An unchanged hash shows the password update was rolled back along with the failed audit
  // insert.
  EXPECT_EQ(admin.row("SELECT password_hash FROM core.users WHERE id = $1", pedro)[0].as<std::string>(), before);
  EXPECT_EQ(call_ok("auth_login", {{"email", "pedro@luz.do"}, {"password", kPassword}})["user_id"], pedro);
}
