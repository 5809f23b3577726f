// Cash sessions through the dispatcher, as the cash view and the sale screen
// call them: opening, selling in cash and by card, the drawer totals, closing
// against a count, and who may open or close what.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "money/money.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::TestCluster;

namespace {


// One business with two stores, two cashiers, a manager and a product of 50.00; a
// second business to show that its sessions are out of reach.
class CashTest : public ::testing::Test {
 protected:
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;
  std::int64_t org = 0, store = 0, other_store = 0, ana = 0, luis = 0, boss = 0, product = 0;
  std::int64_t other_org = 0, other_store_of_other_org = 0;

  void SetUp() override {
    cluster.reset_data();
    pqxx::work tx(admin.connection());
    org = test::insert_business(tx, {.name = "Colmado Doña Rosa", .slug = "rosa"});
    store = test::insert_store(tx, {.org = org, .name = "PRIN", .code = "PRIN"});
    other_store = test::insert_store(tx, {.org = org, .name = "SUC2", .code = "SUC2"});
    const std::string& hash = test::password_hash_of("clave-segura-1");
    ana = test::insert_user(tx, {.email = "ana@rosa.do", .name = "Ana Cajera", .password_hash = hash});
    luis = test::insert_user(tx, {.email = "luis@rosa.do", .name = "Luis Cajero", .password_hash = hash});
    boss = test::insert_user(tx, {.email = "marta@rosa.do", .name = "Marta Gerente", .password_hash = hash});
    product = test::insert_product(tx, {.org = org, .name = "Arroz 5 lb", .price = "50.00", .tax_rate = "18",
                                        .tax_included = true, .track_stock = false});
    other_org = test::insert_business(tx, {.name = "Otra Tienda", .slug = "otra"});
    other_store_of_other_org = test::insert_store(tx, {.org = other_org, .name = "PRIN", .code = "PRIN"});
    tx.commit();
    login(ana, store, test::role_permissions("cashier"));
  }

  void login(std::int64_t user, std::int64_t store_id, std::vector<std::string> permissions,
             std::int64_t org_id = 0) {
    test::sign_in(
        {.user = user, .org = org_id ? org_id : org, .store = store_id, .permissions = std::move(permissions)});
  }

  // A cashier who may also void.
  static std::vector<std::string> with_void() {
    auto keys = test::role_permissions("cashier");
    keys.push_back("org.sales.void");
    return keys;
  }

  std::int64_t open(std::int64_t opening) {
    return call_ok("cash_open", {{"openingAmount", opening}}).get<std::int64_t>();
  }

  // One 50.00 sale (tax included) with the payments as the sale screen sends them.
  json sell(json payments, std::int64_t quantity = 1) {
    json line = {{"product_id", product}, {"milli_qty", quantity * 1000}, {"unit_price", nullptr}};
    return call_ok("pos_checkout", {{"input", {{"lines", json::array({line})}, {"payments", std::move(payments)}}}});
  }

  pqxx::row session_row(std::int64_t id) {
    return admin.row(
        "SELECT status, opening_amount::text, counted_amount::text, expected_amount::text, difference::text, note, "
        "closed_at IS NOT NULL AS closed FROM pos.cash_sessions WHERE id = $1",
        id);
  }

  std::int64_t stored_cash(const json& sale_id) {
    return to_cents(admin.row("SELECT SUM(amount)::text FROM pos.payments WHERE sale_id = $1 AND kind = 'CASH'",
                              sale_id.get<std::int64_t>())[0]
                        .c_str());
  }

  // Key order is the database's own (jsonb): compared without order.
  nlohmann::json audit_after(const std::string& verb, std::int64_t id) {
    auto row = admin.row("SELECT after::text FROM audit.events WHERE verb = $1 AND entity_type = 'cash_session' "
                         "AND entity_id = $2",
                         verb, std::to_string(id));
    return nlohmann::json::parse(row[0].as<std::string>());
  }
};

json cash(std::int64_t amount, std::optional<std::int64_t> tendered = std::nullopt) {
  json p = {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", amount}};
  if (tendered) p["tendered"] = *tendered;
  return p;
}
// [[kind, amount], …] as the summary lists them.
json pairs(std::initializer_list<std::pair<const char*, std::int64_t>> list) {
  json out = json::array();
  for (const auto& [kind, amount] : list) out.push_back(json::array({kind, amount}));
  return out;
}
json card(std::int64_t amount) { return {{"kind", "CARD"}, {"label", "Tarjeta"}, {"amount", amount}}; }

}  // namespace

// The expected amount is the cash that is physically in the drawer: opening
// plus the cash handed over less the change given back, whichever way a cash
// payment is split into applied amount and tendered cash. The sale screen
// sends the applied amount and the tendered cash; by_kind sums the amounts
// as stored.
TEST_F(CashTest, DrawerExpectsOpeningPlusCashHandedOverLessChange) {
  struct Case {
    const char* what;
    json cash_payment;  // for one 50.00 sale
    std::int64_t cash_in, change;
    std::optional<std::int64_t> cash_kind;  // none: as checkout stored it
  };
  const Case cases[] = {
      {"applied amount, tendered cash (the sale screen)", cash(5000, 10000), 10000, 5000, 5000},
      {"exact cash", cash(5000), 5000, 0, 5000},
      {"tendered cash as amount", cash(10000, 10000), 10000, 5000, std::nullopt},
      {"cash as amount, no tendered", cash(10000), 10000, 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto id = open(100000);
    auto cash_sale = sell(json::array({c.cash_payment}));
    EXPECT_EQ(cash_sale["total"], 5000);
    EXPECT_EQ(cash_sale["change_due"], c.change);
    sell(json::array({card(15000)}), 3);

    auto status = call_ok("cash_status", json::object());
    EXPECT_EQ(status["open"]["id"], id);
    json expected = {{"expected", 100000 + c.cash_in - c.change},
                     {"cash_in", c.cash_in},
                     {"change", c.change},
                     {"cash_returned", 0},
                     {"sales", 2},
                     {"by_kind", pairs({{"CARD", 15000},
                                         {"CASH", c.cash_kind.value_or(stored_cash(cash_sale["id"]))}})}};
    EXPECT_EQ(status["expected"], expected);
    EXPECT_EQ(status["expected"]["expected"], 105000);  // 1000.00 + one 50.00 cash sale

    auto closed = call_ok("cash_close", {{"id", id}, {"countedAmount", 104900}, {"note", "  faltó\tuno  "}});
    EXPECT_EQ(closed, expected);
    auto row = session_row(id);
    EXPECT_EQ(row["status"].as<std::string>(), "CLOSED");
    EXPECT_EQ(row["counted_amount"].as<std::string>(), "1049.00");
    EXPECT_EQ(row["expected_amount"].as<std::string>(), "1050.00");
    EXPECT_EQ(row["difference"].as<std::string>(), "-1.00");
    EXPECT_EQ(row["note"].as<std::string>(), "faltó\tuno");
    EXPECT_TRUE(row["closed"].as<bool>());
    EXPECT_EQ(audit_after("cash.closed", id),
              (nlohmann::json{{"counted", "1049.00"}, {"difference", "-1.00"}, {"expected", "1050.00"}}));
  }
}

// A sale voided in its own open drawer nets out: its cash stays counted in,
// and the cash handed back goes out of the same drawer. Sales of another
// session do not count. A later settlement counts in the drawer that
// received it: the one open for the user who took it, at that store,
// whatever the drawer of the sale.
TEST_F(CashTest, SummaryCountsWhatEachDrawerReceived) {
  admin.exec("INSERT INTO pos.customers (organization_id, name) VALUES ($1, 'Pedro Fiado')", org);
  auto customer = admin.id("SELECT id FROM pos.customers WHERE organization_id = $1", org);
  auto credit_sale = [&] {
    json line = {{"product_id", product}, {"milli_qty", 1000}, {"unit_price", nullptr}};
    return call_ok("pos_checkout", {{"input",
                                     {{"lines", json::array({line})},
                                      {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 5000}}})},
                                      {"customer_id", customer}}}})["id"]
        .get<std::int64_t>();
  };
  auto settle = [&](std::int64_t sale, std::int64_t amount) {
    call_ok("sale_settle", {{"id", sale}, {"amount", amount}, {"kind", "CASH"}, {"label", "Efectivo"}});
  };
  auto anas = open(50000);
  sell(json::array({cash(5000)}));
  auto voided = sell(json::array({cash(5000, 10000)}));
  auto older = credit_sale();
  auto newer = credit_sale();
  login(ana, store, with_void());
  EXPECT_EQ(call_ok("sale_void", {{"id", voided["id"]}, {"reason", "error"}}),
            (json{{"cash_returned", 5000}, {"cash_unrecorded", 0}}));
  login(ana, store, test::role_permissions("cashier"));
  settle(newer, 1000);  // Ana's own drawer
  // Luis, at his own till, collects on Ana's sale while her drawer is open:
  // his drawer has the money, not hers.
  login(luis, store, test::role_permissions("cashier"));
  auto luiss = open(0);
  sell(json::array({cash(5000, 20000)}));
  settle(newer, 2000);
  login(ana, store, test::role_permissions("cashier"));

  auto status = call_ok("cash_status", json::object());
  EXPECT_EQ(status["expected"], (json{{"expected", 50000 + 6000},
                                      {"cash_in", 5000 + 10000 + 1000},
                                      {"change", 5000},
                                      {"cash_returned", 5000},
                                      {"sales", 3},
                                      {"by_kind", pairs({{"CREDIT", 10000}, {"CASH", 6000}})}}));
  // Ana's drawer closes; with her next drawer open, the older sale of the
  // closed drawer is paid: the money is expected in the drawer that took it.
  call_ok("cash_close", {{"id", anas}, {"countedAmount", 56000}});
  EXPECT_EQ(session_row(anas)["difference"].as<std::string>(), "0.00");
  auto next = open(0);
  settle(older, 4000);
  status = call_ok("cash_status", json::object());
  EXPECT_EQ(status["open"]["id"], next);
  EXPECT_EQ(status["expected"], (json{{"expected", 4000},
                                      {"cash_in", 4000},
                                      {"change", 0},
                                      {"cash_returned", 0},
                                      {"sales", 0},
                                      {"by_kind", pairs({{"CASH", 4000}})}}));
  EXPECT_EQ(call_ok("cash_close", {{"id", next}, {"countedAmount", 4000}})["expected"], 4000);
  // Luis's drawer: his sale's 200.00 handed over, 150.00 change, and 20.00 collected.
  login(luis, store, test::role_permissions("cashier"));
  EXPECT_EQ(call_ok("cash_close", {{"id", luiss}, {"countedAmount", 7000}})["expected"], 20000 - 15000 + 2000);
  // Nobody's drawer open: the payment is in none, as a sale would be.
  login(ana, store, test::role_permissions("cashier"));
  settle(older, 1000);
  EXPECT_TRUE(admin.row("SELECT cash_session_id IS NULL FROM pos.payments WHERE sale_id = $1 ORDER BY id DESC LIMIT 1",
                        older)[0]
                  .as<bool>());
}

// Cash handed back on a void leaves the drawer open for the user who voids,
// at that moment (else the drawer that took it); what the sale's payments brought
// into a drawer stays counted there, and every drawer still adds up.
TEST_F(CashTest, AVoidHandsTheCashBackFromTheVoidersOpenDrawer) {
  admin.exec("INSERT INTO pos.customers (organization_id, name) VALUES ($1, 'Pedro Fiado')", org);
  auto customer = admin.id("SELECT id FROM pos.customers WHERE organization_id = $1", org);
  auto expected_of = [&] { return call_ok("cash_status", json::object())["expected"]; };
  auto void_sale = [&](const json& sale) {
    return call_ok("sale_void", {{"id", sale["id"]}, {"reason", "devolución"}})["cash_returned"].get<std::int64_t>();
  };
  login(ana, store, with_void());

  // 100.00 in cash in drawer 1, which then closes; drawer 2 opens with 500.00.
  auto first = open(0);
  auto cash_sale = sell(json::array({cash(10000, 20000)}), 2);
  call_ok("cash_close", {{"id", first}, {"countedAmount", 10000}});
  auto second = open(50000);
  EXPECT_EQ(void_sale(cash_sale), 10000);
  EXPECT_EQ(expected_of()["expected"], 40000);
  EXPECT_EQ(expected_of()["cash_returned"], 10000);
  EXPECT_EQ(session_row(first)["expected_amount"].as<std::string>(), "100.00") << "a closed drawer keeps its figure";

  // A 100.00 credit sale; Luis takes 50.00 on account in cash at his till;
  // Ana voids the sale from drawer 2: the 50.00 stays in Luis's drawer and
  // leaves Ana's, and the customer owes nothing.
  json line = {{"product_id", product}, {"milli_qty", 2000}, {"unit_price", nullptr}};
  auto credit = call_ok("pos_checkout", {{"input",
                                          {{"lines", json::array({line})},
                                           {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 10000}}})},
                                           {"customer_id", customer}}}});
  login(luis, store, test::role_permissions("cashier"));
  auto luiss = open(0);
  call_ok("customer_payment", {{"id", customer}, {"amount", 5000}, {"kind", "CASH"}, {"label", "Efectivo"}});
  auto luis_cash = sell(json::array({cash(5000)}));
  login(ana, store, with_void());
  EXPECT_EQ(void_sale(credit), 5000);
  EXPECT_EQ(expected_of()["expected"], 50000 - 10000 - 5000);
  EXPECT_EQ(admin.row("SELECT balance::text FROM pos.customers WHERE id = $1", customer)[0].as<std::string>(), "0.00");

  // With no drawer of her own open, the cash leaves the drawer that took it,
  // Luis's, still open.
  call_ok("cash_close", {{"id", second}, {"countedAmount", 35000}});
  EXPECT_EQ(session_row(second)["difference"].as<std::string>(), "0.00");
  EXPECT_EQ(void_sale(luis_cash), 5000);
  EXPECT_EQ(admin.id("SELECT cash_session_id FROM pos.cash_returns WHERE sale_id = $1",
                     luis_cash["id"].get<std::int64_t>()),
            luiss);
  auto card_sale = sell(json::array({card(5000)}));
  EXPECT_EQ(void_sale(card_sale), 0);
  login(luis, store, test::role_permissions("cashier"));
  EXPECT_EQ(call_ok("cash_close", {{"id", luiss}, {"countedAmount", 5000}})["expected"], 10000 - 5000);

  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

// Cashiers may not void: a manager does, seldom with a drawer open. The cash
// handed back leaves the manager's own open drawer; failing that, the drawer
// that took it while it is open; failing both, none, and the void says so
// before (the sale's detail) and after (its answer).
TEST_F(CashTest, AManagersVoidHandsTheCashBackWhereTheDrawersStand) {
  struct Case {
    const char* what;
    bool cashier_closes, manager_opens;
    std::int64_t unrecorded;
    std::optional<std::int64_t> cashiers_expected, managers_expected;  // none: no drawer open
  };
  const Case cases[] = {
      {"the sale's drawer open", false, false, 0, 50000, std::nullopt},
      {"the sale's drawer closed", true, false, 10000, std::nullopt, std::nullopt},
      {"the manager's own drawer open", false, true, 0, 60000, 20000 - 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto cashiers = open(50000);
    auto sale = sell(json::array({cash(10000, 10000)}), 2);
    if (c.cashier_closes) call_ok("cash_close", {{"id", cashiers}, {"countedAmount", 60000}});
    login(boss, store, test::role_permissions("manager"));
    std::optional<std::int64_t> managers;
    if (c.manager_opens) managers = open(20000);

    json answer = {{"cash_returned", 10000}, {"cash_unrecorded", c.unrecorded}};
    EXPECT_EQ(call_ok("sale_get", {{"id", sale["id"]}})["void_cash"], answer);
    EXPECT_EQ(call_ok("sale_void", {{"id", sale["id"]}, {"reason", "cliente devolvió"}}), answer);
    EXPECT_TRUE(call_ok("sale_get", {{"id", sale["id"]}})["void_cash"].is_null());
    auto recorded = admin.row("SELECT cash_session_id FROM pos.cash_returns WHERE sale_id = $1",
                              sale["id"].get<std::int64_t>());
    std::optional<std::int64_t> into = managers ? managers : c.cashier_closes ? std::nullopt : std::optional(cashiers);
    EXPECT_EQ(recorded[0].is_null() ? std::nullopt : std::optional(recorded[0].as<std::int64_t>()), into);

    auto expected_now = [&] { return call_ok("cash_status", json::object())["expected"]; };
    if (c.managers_expected) {
      EXPECT_EQ(expected_now()["expected"], *c.managers_expected);
    }
    login(ana, store, test::role_permissions("cashier"));
    if (c.cashiers_expected) {
      auto figures = expected_now();
      EXPECT_EQ(figures["expected"], *c.cashiers_expected);
      // The rows of the cash screen add up to the expected figure.
      EXPECT_EQ(50000 + figures["cash_in"].get<std::int64_t>() - figures["change"].get<std::int64_t>() -
                    figures["cash_returned"].get<std::int64_t>(),
                *c.cashiers_expected);
      EXPECT_EQ(figures["sales"], 0);
    } else {
      EXPECT_TRUE(expected_now().is_null());
      EXPECT_EQ(session_row(cashiers)["expected_amount"].as<std::string>(), "600.00") << "counted, kept";
    }
    auto broken = test::invariant_violations();
    EXPECT_TRUE(broken.empty()) << broken.front();
  }
}

// A sale whose cash came in two drawers (some with the sale, the rest on
// account at another till): with no drawer of the manager's, each part
// leaves the drawer that took it while it is open, the rest no drawer.
TEST_F(CashTest, AManagersVoidHandsEachDrawerBackWhatItTook) {
  admin.exec("INSERT INTO pos.customers (organization_id, name) VALUES ($1, 'Pedro Fiado')", org);
  auto customer = admin.id("SELECT id FROM pos.customers WHERE organization_id = $1", org);
  auto anas = open(0);
  // 100.00: 50.00 handed over for 40.00 in cash (10.00 change), 60.00 on credit.
  json line = {{"product_id", product}, {"milli_qty", 2000}, {"unit_price", nullptr}};
  auto sale = call_ok("pos_checkout", {{"input",
                                        {{"lines", json::array({line})},
                                         {"payments", json::array({cash(4000, 5000), {{"kind", "CREDIT"}, {"amount", 6000}}})},
                                         {"customer_id", customer}}}});
  login(luis, store, test::role_permissions("cashier"));
  auto luiss = open(0);
  call_ok("sale_settle", {{"id", sale["id"]}, {"amount", 6000}, {"kind", "CASH"}, {"label", "Efectivo"}});
  login(ana, store, test::role_permissions("cashier"));
  call_ok("cash_close", {{"id", anas}, {"countedAmount", 4000}});

  login(boss, store, test::role_permissions("manager"));
  EXPECT_EQ(call_ok("sale_void", {{"id", sale["id"]}, {"reason", "error"}}),
            (json{{"cash_returned", 4000 + 6000}, {"cash_unrecorded", 4000}}));
  EXPECT_EQ(admin.row("SELECT string_agg(COALESCE(cash_session_id::text, 'none') || ' ' || amount, ', ' ORDER BY "
                      "amount) FROM pos.cash_returns WHERE sale_id = $1",
                      sale["id"].get<std::int64_t>())[0]
                .as<std::string>(),
            "none 40.00, " + std::to_string(luiss) + " 60.00");
  login(luis, store, test::role_permissions("cashier"));
  EXPECT_EQ(call_ok("cash_close", {{"id", luiss}, {"countedAmount", 0}})["expected"], 0);
  EXPECT_EQ(session_row(anas)["expected_amount"].as<std::string>(), "40.00");
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

TEST_F(CashTest, OpeningRules) {
  auto id = open(-500);
  EXPECT_EQ(session_row(id)["opening_amount"].as<std::string>(), "0.00");
  EXPECT_EQ(audit_after("cash.opened", id), (nlohmann::json{{"opening", "0.00"}}));

  auto again = call("cash_open", {{"openingAmount", 1000}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "Ya tienes una caja abierta en esta sucursal.");
  cluster.state()->set_session_locale("en");
  EXPECT_EQ(call("cash_open", {{"openingAmount", 1000}}).error, "You already have an open drawer at this store.");

  // Another store of the business: a drawer of its own.
  login(ana, other_store, test::role_permissions("cashier"));
  auto second = open(2500);
  EXPECT_NE(second, id);
  EXPECT_EQ(admin.row("SELECT count(*) FROM pos.cash_sessions WHERE user_id = $1", ana)[0].as<int>(), 2);

  struct Refusal {
    json args;
    std::vector<std::string> permissions;
    const char* error;
  };
  const Refusal refusals[] = {
      {json::object(), test::role_permissions("cashier"), "command cash_open missing required key openingAmount"},
      {{{"openingAmount", "100"}}, test::role_permissions("cashier"), "command cash_open invalid value for key openingAmount: expected integer"},
      {{{"openingAmount", 100}}, {"org.sales.create"}, "Sin permiso"},
      {{{"openingAmount", 10'000'000'000'000'000}}, test::role_permissions("cashier"), "Un monto o una cantidad está fuera del rango permitido."},
  };
  for (const auto& r : refusals) {
    login(luis, store, r.permissions);
    EXPECT_EQ(call("cash_open", r.args).error, r.error) << r.args.dump();
  }
}

TEST_F(CashTest, ClosingRules) {
  auto anas = open(10000);
  login(luis, store, test::role_permissions("cashier"));
  auto luiss = open(0);
  login(ana, store, test::role_permissions("cashier"));

  // A cashier closes only their own drawer: someone else's is refused and
  // stays open, whatever count and note they send.
  EXPECT_EQ(call("cash_close", {{"id", luiss}, {"countedAmount", 0}, {"note", "cerrada por Ana"}}).error,
            "Solo puedes cerrar tu propia caja.");
  EXPECT_EQ(session_row(luiss)["status"].as<std::string>(), "OPEN");
  // The right to close other users' drawers (owner and manager) allows it.
  login(ana, store, {"org.cash.manage", "org.cash.close_any"});
  auto closed = call_ok("cash_close", {{"id", luiss}, {"countedAmount", -1}, {"note", "   "}});
  EXPECT_EQ(closed["expected"], 0);
  auto row = session_row(luiss);
  EXPECT_EQ(row["status"].as<std::string>(), "CLOSED");
  EXPECT_EQ(row["counted_amount"].as<std::string>(), "0.00");
  EXPECT_TRUE(row["note"].is_null());
  login(ana, store, test::role_permissions("cashier"));

  call_ok("cash_close", {{"id", anas}, {"countedAmount", -1}});
  row = session_row(anas);
  EXPECT_EQ(row["counted_amount"].as<std::string>(), "0.00");
  EXPECT_EQ(row["difference"].as<std::string>(), "-100.00");

  std::int64_t foreign = admin.id("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, opening_amount) "
                                  "VALUES ($1, $2, $3, 5.00) RETURNING id",
                                  other_org, other_store_of_other_org, luis);
  // Closed already: said with when and what was counted.
  auto again = call("cash_close", {{"id", anas}, {"countedAmount", 100}});
  EXPECT_EQ(again.kind, "done");
  EXPECT_NE(again.error.find("Esta caja ya se cerró el "), std::string::npos) << again.error;
  EXPECT_NE(again.error.find("contados RD$ 0.00"), std::string::npos) << again.error;
  for (std::int64_t id : {foreign, std::int64_t{999999}}) {
    auto refused = call("cash_close", {{"id", id}, {"countedAmount", 100}});
    EXPECT_EQ(refused.error, "No encontrado") << id;
  }
  EXPECT_EQ(session_row(anas)["counted_amount"].as<std::string>(), "0.00");
  EXPECT_EQ(session_row(foreign)["status"].as<std::string>(), "OPEN");
  EXPECT_EQ(call("cash_close", {{"id", anas}}).error, "command cash_close missing required key countedAmount");
}

TEST_F(CashTest, StatusShowsOwnOpenSessionAndTheStoresLatestTwenty) {
  login(luis, store, test::role_permissions("cashier"));
  auto luiss = open(700);
  login(ana, store, test::role_permissions("cashier"));
  auto status = call_ok("cash_status", json::object());
  EXPECT_TRUE(status["open"].is_null());
  EXPECT_TRUE(status["expected"].is_null());
  ASSERT_EQ(status["history"].size(), 1u);
  auto first = status["history"][0];
  EXPECT_EQ(first["id"], luiss);
  EXPECT_EQ(first["user_name"], "Luis Cajero");
  EXPECT_EQ(first["status"], "OPEN");
  EXPECT_EQ(first["opening_amount"], 700);
  EXPECT_TRUE(first["counted_amount"].is_null());
  EXPECT_TRUE(first["closed_at"].is_null());
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_name", "status", "opening_amount", "counted_amount",
                                            "expected_amount", "difference", "note", "opened_at", "closed_at"}));

  // 24 closed sessions, one a day back from 2025-01-30 10:00 local.
  admin.exec("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, status, opened_at, closed_at, "
             "counted_amount, expected_amount, difference) SELECT " +
             std::to_string(org) + ", " + std::to_string(store) + ", " + std::to_string(ana) +
             ", 'CLOSED', timestamptz '2025-01-30 10:00-04' - make_interval(days => g), timestamptz '2025-01-30 "
             "18:00-04' - make_interval(days => g), 1.00, 1.00, 0 FROM generate_series(0, 23) g");
  status = call_ok("cash_status", json::object());
  ASSERT_EQ(status["history"].size(), 20u);
  EXPECT_EQ(status["history"][0]["id"], luiss);
  EXPECT_EQ(status["history"][1]["opened_at"], "30/01/2025 10:00");
  EXPECT_EQ(status["history"][1]["closed_at"], "30/01/2025 18:00");
  EXPECT_EQ(status["history"][1]["difference"], 0);
  EXPECT_EQ(status["history"][19]["opened_at"], "12/01/2025 10:00");
}

// Sales that never pause cannot keep the drawer's close waiting: the sales
// that come after the close wait for it, and none slips past the count.
TEST_F(CashTest, AStreamOfSalesDoesNotHoldTheCloseBack) {
  auto id = open(10000);
  std::atomic<bool> stop{false};
  std::atomic<int> sold{0};
  std::vector<std::thread> sellers;
  for (int i = 0; i < 12; ++i)
    sellers.emplace_back([&] {
      json line = {{"product_id", product}, {"milli_qty", 1000}, {"unit_price", nullptr}};
      json input = {{"lines", json::array({line})}, {"payments", json::array({cash(5000)})}};
      while (!stop)
        if (call("pos_checkout", {{"input", input}}).ok) ++sold;
    });
  bool under_way = test::wait_until("40 sales in the drawer", [&] { return sold >= 40; });
  if (!under_way) {
    stop = true;
    for (auto& t : sellers) t.join();
    FAIL() << "the sellers never got going";
  }
  auto closed = call("cash_close", {{"id", id}, {"countedAmount", 0}});
  stop = true;
  for (auto& t : sellers) t.join();

  ASSERT_TRUE(closed.ok) << closed.error;
  auto in_session = admin.row("SELECT count(*) FROM pos.sales WHERE cash_session_id = $1", id)[0].as<std::int64_t>();
  EXPECT_EQ(closed.value["expected"], 10000 + 5000 * in_session);
  EXPECT_GT(sold.load(), in_session) << "sales went on after the close, without the drawer";
}
