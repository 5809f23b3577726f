// The checkout road against a real cluster, through the dispatcher as the sale
// screen calls it, logged in as a cashier of a small shop (row-level security
// is real: commands run as the restricted application login).
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "db/pool.hpp"
#include "money/money.hpp"
#include "services/inventory.hpp"
#include "services/sale.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::Outcome;
using kv::test::send_command;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

// Permissions of a manager-level login: creating, viewing and discounting sales and seeing product
// cost. Every test starts signed in with these, and cases that need fewer or more pass their own
// list to log_in.
const std::vector<std::string> kManager = {"org.sales.create", "org.sales.view", "org.sales.discount",
                                           "org.products.cost.view"};

// One shop with a store, a cashier, products with stock, payment methods, a
// customer and NCF ranges; and a second business whose rows must stay out of reach.
struct Shop {
  // Row ids filled in by build_shop; each stays zero until the fixture has run.
  std::int64_t org = 0, store = 0, user = 0;
  // rice is taxed on top of its price, soda and last_unit have the tax included, last_unit starts
  // with a single unit, and loose_oil sells loose with no stock at all.
  std::int64_t rice = 0, soda = 0, last_unit = 0, loose_oil = 0;
  std::int64_t cash = 0, card = 0, credit = 0, customer = 0;
  // Only this customer carries a document number, which is why the B01 refusal case uses it.
  std::int64_t company = 0;  // a buyer with an RNC, for tax-credit receipts
  // Rows of the second business, used to show that checkout refuses them or never reveals their
  // names.
  std::int64_t foreign_customer = 0, foreign_method = 0, foreign_product = 0;
};

// The superuser's connection, for fixtures and checks.
Shop build_shop() {
  // Fixtures are written as the superuser in one transaction, so row-level security does not
  // filter them, and nothing is visible to the application login until the commit at the end.
  pqxx::work tx(admin().connection());
  Shop s;
  s.org = test::insert_business(tx, {.name = "Colmado La Esquina", .slug = "esquina"});
  s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
  s.user = test::insert_user(tx, {.email = "cajera@esquina.do", .name = "Ana Cajera"});
  test::insert_membership(tx, {.org = s.org, .user = s.user, .default_store = s.store, .role = "cashier"});
  // Inserts a product and its stock level in the default store. Prices and costs are decimal text
  // in pesos, and stock is in units with three decimals.
  auto product = [&](const char* name, const char* sku, const char* price, const char* cost, bool included,
                     bool loose, const char* stock) {
    auto id = test::insert_product(tx, {.org = s.org, .name = name, .sku = sku, .price = price, .cost = cost,
                                        .tax_included = included, .sells_loose = loose});
    test::insert_stock(tx, s.org, s.store, id, stock);
    return id;
  };
  // 100.00 plus 18 % ITBIS makes 118.00 a unit. That is the same 11800-cent total as one soda,
  // whose 118.00 already includes the tax.
  s.rice = product("Arroz selecto", "ARR", "100.00", "60.00", false, false, "100.000");
  s.soda = product("Refresco rojo", "REF", "118.00", "50.00", true, false, "5.000");
  s.last_unit = product("Queso de hoja", "QUE", "50.00", "30.00", true, false, "1.000");
  s.loose_oil = product("Aceite suelto", "ACE", "50.00", "20.00", true, true, "0.000");
  // Payment methods are keyed and named alike, so an unlabelled payment of a method is stored
  // under this key.
  auto method = [&](std::int64_t org, const char* key, const char* kind) {
    return test::insert_payment_method(tx, {.org = org, .key = key, .name = key, .kind = kind});
  };
  s.cash = method(s.org, "efectivo", "CASH");
  s.card = method(s.org, "tarjeta", "CARD");
  s.credit = method(s.org, "credito", "CREDIT");
  s.customer = test::insert_customer(tx, {.org = s.org, .name = "Juan Pérez"});
  s.company = test::insert_customer(
      tx, {.org = s.org, .name = "Ferretería Núñez", .doc_type = "RNC", .doc_number = "131123456"});
  // Three receipt ranges. B02 is fresh from 1 to 1000. B01 runs from 1 to 2 but next_number is
  // already 3, so it is used up. B15 still has numbers in range, but next_number has nine digits,
  // which cannot fit the eight digits an NCF such as B0200000001 carries after its type.
  tx.exec_params("INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_start, range_end, next_number, "
                 "expires_at) VALUES ($1, 'B02', 1, 1000, 1, '2026-12-31'), ($1, 'B01', 1, 2, 3, NULL), "
                 "($1, 'B15', 1, 200000000, 100000000, NULL)", s.org);

  // The second business shares the cluster, so every cross-business case depends on these rows
  // existing while the cashier cannot reach them.
  auto other = test::insert_business(tx, {.name = "Otro negocio", .slug = "otro"});
  s.foreign_customer = test::insert_customer(tx, {.org = other, .name = "Ajeno"});
  s.foreign_method = method(other, "efectivo", "CASH");
  s.foreign_product = test::insert_product(tx, {.org = other, .name = "Ajeno", .price = "10"});
  tx.commit();
  return s;
}

// Builds the signed-in state the dispatcher checks. member_roles is read back from the database,
// so a later change to the membership makes the next command refuse the session.
void log_in(const Shop& s, std::vector<std::string> permissions) {
  test::sign_in({.user = s.user,
                 .org = s.org,
                 .store = s.store,
                 .permissions = std::move(permissions),
                 .name = "Ana Cajera",
                 .email = "cajera@esquina.do",
                 .org_name = "Colmado La Esquina",
                 .store_name = "Principal",
                 // As a login leaves it: every command checks that the cashier still stands.
                 .member_roles = test::member_roles_of(s.user, s.org)});
}

// Everything a checkout may write, counted: a refused checkout leaves all of it as it was.
std::vector<std::string> footprint() {
  // Counts and sums over each table a checkout writes, read as the superuser so row-level security
  // hides nothing. Comparing two snapshots shows whether anything changed.
  auto row = admin().row(
      "SELECT (SELECT count(*) FROM pos.sales), (SELECT count(*) FROM pos.sale_items), "
      "(SELECT count(*) FROM pos.payments), (SELECT count(*) FROM inv.movements), "
      "(SELECT count(*) FROM audit.events), (SELECT sum(next_sale) FROM pos.store_counters), "
      "(SELECT sum(next_number) FROM pos.ncf_sequences), (SELECT sum(balance) FROM pos.customers), "
      "(SELECT sum(quantity) FROM inv.stock)");
  std::vector<std::string> out;
  // A sum over an empty table is SQL NULL. Mapping it to "null" keeps such snapshots comparable
  // instead of failing on the conversion.
  for (const auto& field : row) out.push_back(field.is_null() ? "null" : field.c_str());
  return out;
}

// Each test starts from wiped data, a freshly built shop and a manager login, and signs out at the
// end so no session leaks into the next test.
class Checkout : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCluster::shared().reset_data();
    shop = build_shop();
    log_in(shop, kManager);
  }
  void TearDown() override { test::sign_out(); }

  // Goes through the dispatcher by command name, the way the sale screen calls it, and returns ok
  // or the user-facing error text.
  Outcome call(std::string_view name, json args) { return test::call(name, std::move(args)); }
  // pos_checkout takes its payload under an "input" key.
  Outcome checkout(json input) { return call("pos_checkout", json{{"input", std::move(input)}}); }

  // A line with only a product id. The tests expect it to sell one unit, so one soda totals 11800
  // cents.
  json one_soda_paid(json payments) {
    return json{{"lines", json::array({json{{"product_id", shop.soda}}})}, {"payments", std::move(payments)}};
  }

  Shop shop;
};

TEST_F(Checkout, SplitCashAndCardSaleWithChange) {
  // A drawer opened directly in the table. The sale must attach to it even though the input names
  // another session.
  auto drawer = admin().row("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES (" +
                            std::to_string(shop.org) + ", " + std::to_string(shop.store) + ", " +
                            std::to_string(shop.user) + ") RETURNING id")[0].as<std::int64_t>();
  // 1.5 × RD$ 100.00 less 10 % = 135.00, plus 18 % ITBIS = 159.30.
  json input = {
      {"lines", json::array({json{{"product_id", shop.rice}, {"milli_qty", 1500}}})},
      {"payments", json::array({json{{"kind", "CASH"}, {"amount", 10000}, {"tendered", 20000},
                                     {"payment_method_id", shop.cash}},
                                json{{"kind", "card"}, {"label", "Visa"}, {"amount", 5930}, {"reference", "4411"},
                                     {"payment_method_id", shop.card}}})},
      {"ncf_type", " B02 "},
      {"global_discount_percent", 10},
      {"note", "  "},
      {"cash_session_id", 999999},
  };
  // The input also exercises normalisation. " B02 " is trimmed, the lowercase "card" kind is
  // stored as CARD, a blank note becomes null, and the 999999 session id sent is ignored in favour
  // of the drawer opened above.
  Outcome a = checkout(input);
  ASSERT_TRUE(a.ok) << a.error;
  const json& sale = a.value;
  EXPECT_EQ(sale["number"], 1);
  EXPECT_EQ(sale["ncf"], "B0200000001");
  EXPECT_EQ(sale["ncf_type"], "B02");
  EXPECT_EQ(sale["status"], "COMPLETED");
  EXPECT_EQ(sale["cashier_name"], "Ana Cajera");
  EXPECT_TRUE(sale["customer_name"].is_null());
  EXPECT_EQ(sale["subtotal"], 13500);
  EXPECT_EQ(sale["discount_total"], 1500);
  EXPECT_EQ(sale["tax_total"], 2430);
  EXPECT_EQ(sale["total"], 15930);
  EXPECT_EQ(sale["paid_total"], 15930);
  // Cash applied was 100.00 of the 200.00 handed over, so 100.00 (10000 cents) goes back.
  EXPECT_EQ(sale["change_due"], 10000);
  EXPECT_EQ(sale["due_total"], 0);
  EXPECT_TRUE(sale["note"].is_null());
  // 36 characters is the canonical hyphenated UUID text. sold_at comes back as a 16-character
  // timestamp string.
  EXPECT_EQ(sale["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(sale["sold_at"].get<std::string>().size(), 16u);
  // The reply has exactly 18 keys, so adding or removing a field in the sale reply breaks this
  // check.
  EXPECT_EQ(sale.size(), 18u);

  std::string id = std::to_string(sale["id"].get<std::int64_t>());
  auto stored = admin().row("SELECT cash_session_id, cost_total::text, ncf_expires_at::text FROM pos.sales WHERE id = " + id);
  EXPECT_EQ(stored[0].as<std::int64_t>(), drawer);
  // Cost is taken at the product's cost, not its price: 1.5 × 60.00 = 90.00.
  EXPECT_EQ(stored[1].as<std::string>(), "90.00");
  EXPECT_EQ(stored[2].as<std::string>(), "2026-12-31");
  auto item = admin().row("SELECT quantity::text, unit_price::text, list_price::text, unit_cost::text, discount::text, "
                          "tax_rate::text, tax_amount::text, line_total::text, sort FROM pos.sale_items WHERE sale_id = " + id);
  EXPECT_EQ(item[0].as<std::string>(), "1.500");
  EXPECT_EQ(item[1].as<std::string>(), "100.00");
  EXPECT_EQ(item[2].as<std::string>(), "100.00");
  EXPECT_EQ(item[3].as<std::string>(), "60.00");
  // The 10 % global discount is spread onto the line: 10 % of 150.00 is 15.00.
  EXPECT_EQ(item[4].as<std::string>(), "15.00");
  EXPECT_EQ(item[5].as<std::string>(), "18.00");
  EXPECT_EQ(item[6].as<std::string>(), "24.30");
  EXPECT_EQ(item[7].as<std::string>(), "159.30");
  auto payments = admin().exec("SELECT kind, label, amount::text, tendered::text, reference, payment_method_id "
                               "FROM pos.payments WHERE sale_id = " + id + " ORDER BY id");
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(payments[0][0].as<std::string>(), "CASH");
  // Unlabelled: named after its method.
  EXPECT_EQ(payments[0][1].as<std::string>(), "efectivo");
  EXPECT_EQ(payments[0][2].as<std::string>(), "100.00");
  EXPECT_EQ(payments[0][3].as<std::string>(), "200.00");
  EXPECT_EQ(payments[1][0].as<std::string>(), "CARD");
  EXPECT_EQ(payments[1][1].as<std::string>(), "Visa");
  // Only cash keeps what was handed over; a card payment stores no tendered amount.
  EXPECT_TRUE(payments[1][3].is_null());
  EXPECT_EQ(payments[1][4].as<std::string>(), "4411");
  EXPECT_EQ(payments[1][5].as<std::int64_t>(), shop.card);
  // The sale leaves a SALE movement of −1.500 that points back at the sale, taking rice from
  // 100.000 to 98.500.
  auto movement = admin().row("SELECT kind, quantity::text, balance_after::text, unit_cost::text, reference_type, "
                              "reference_id FROM inv.movements WHERE product_id = " + std::to_string(shop.rice));
  EXPECT_EQ(movement[0].as<std::string>(), "SALE");
  EXPECT_EQ(movement[1].as<std::string>(), "-1.500");
  EXPECT_EQ(movement[2].as<std::string>(), "98.500");
  EXPECT_EQ(movement[3].as<std::string>(), "60.00");
  EXPECT_EQ(movement[4].as<std::string>(), "sale");
  EXPECT_EQ(movement[5].as<std::string>(), id);
  // The single audit row is a creation, so before is null. It records who sold and for which
  // business.
  auto audit = admin().row("SELECT verb, entity_type, entity_id, after::text, before IS NULL, actor_id, organization_id "
                           "FROM audit.events");
  EXPECT_EQ(audit[0].as<std::string>(), "sale.completed");
  EXPECT_EQ(audit[1].as<std::string>(), "sale");
  EXPECT_EQ(audit[2].as<std::string>(), id);
  // Compared as parsed JSON so key order and spacing do not matter; the total is written as
  // decimal text.
  EXPECT_EQ(nlohmann::json::parse(audit[3].as<std::string>()), nlohmann::json::parse(R"({"ncf": "B0200000001", "number": 1, "total": "159.30"})"));
  EXPECT_TRUE(audit[4].as<bool>());
  EXPECT_EQ(audit[5].as<std::int64_t>(), shop.user);
  EXPECT_EQ(audit[6].as<std::int64_t>(), shop.org);
}

// Credit is what stays due, not what was paid.
TEST_F(Checkout, CreditSaleRaisesTheCustomersBalance) {
  // The credit payment's 118.00 is stored as a payment row, but it counts as due, not paid:
  // paid_total 0 and due_total 11800.
  json input = one_soda_paid(json::array({json{{"kind", "CREDIT"}, {"amount", 11800}}}));
  input["customer_id"] = shop.customer;
  Outcome a = checkout(input);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["customer_name"], "Juan Pérez");
  EXPECT_EQ(a.value["total"], 11800);
  EXPECT_EQ(a.value["paid_total"], 0);
  EXPECT_EQ(a.value["due_total"], 11800);
  EXPECT_EQ(a.value["change_due"], 0);
  EXPECT_EQ(admin().row("SELECT balance::text FROM pos.customers WHERE id = " + std::to_string(shop.customer))[0]
                .as<std::string>(),
            "118.00");
  EXPECT_EQ(admin().row("SELECT amount::text FROM pos.payments")[0].as<std::string>(), "118.00");
}

// What a sale's payment rows store adds up to its total: cash keeps what it
// paid in its amount and what was handed over in tendered; the rest is change.
TEST_F(Checkout, PaymentRowsAddUpToTheSale) {
  // One payment and what its stored row and the change should be.
  struct Case {
    const char* name;
    json payment;
    const char* amount;
    const char* tendered;  // empty: none
    const char* label;
    std::int64_t change;
  };
  // Case one: 500.00 cash on a 118.00 sale stores 118.00 applied and 500.00 tendered, leaving
  // 382.00 change. Case two: the amount says 100.00, but 10000.00 was handed over, so 118.00 is
  // applied and 9882.00 comes back. Case three: a card for the exact total, labelled from its
  // method.
  const Case cases[] = {
      {"cash amount above the total", json{{"kind", "CASH"}, {"amount", 50000}}, "118.00", "500.00", "efectivo",
       38200},
      {"cash amount below the total, tendered above",
       json{{"kind", "CASH"}, {"amount", 10000}, {"tendered", 1000000}, {"label", "Efectivo"}}, "118.00", "10000.00",
       "Efectivo", 988200},
      {"unlabelled card of a chosen method", json{{"kind", "CARD"}, {"amount", 11800}, {"payment_method_id", shop.card}},
       "118.00", "", "tarjeta", 0},
  };
  // Every case is a separate sale in the same shop; each checks its own payment row by sale id.
  for (const auto& c : cases) {
    Outcome a = checkout(one_soda_paid(json::array({c.payment})));
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
    EXPECT_EQ(a.value["paid_total"], 11800) << c.name;
    EXPECT_EQ(a.value["due_total"], 0) << c.name;
    EXPECT_EQ(a.value["change_due"], c.change) << c.name;
    // COALESCE turns a null tendered into "" so it compares with the case's empty string.
    auto row = admin().row("SELECT amount::text, COALESCE(tendered::text, ''), label FROM pos.payments WHERE sale_id = " +
                           std::to_string(a.value["id"].get<std::int64_t>()));
    EXPECT_EQ(row[0].as<std::string>(), c.amount) << c.name;
    EXPECT_EQ(row[1].as<std::string>(), c.tendered) << c.name;
    EXPECT_EQ(row[2].as<std::string>(), c.label) << c.name;
  }
}

// A line whose product left the catalogue since the cart was made is refused
// by the name the cart shows, not dropped from the sale.
TEST_F(Checkout, AProductGoneFromTheCatalogueIsRefusedByName) {
  std::int64_t gone = 0;
  {
    pqxx::work tx(admin().connection());
    gone = test::insert_product(tx, {.org = shop.org, .name = "Galletas", .price = "10.00"});
    tx.commit();
  }
  // The cart carries the names it showed. 6900 covers the rice line and the product about to
  // disappear.
  json input = {{"lines", json::array({json{{"product_id", shop.rice}, {"milli_qty", 500}, {"name", "Arroz selecto"}},
                                       json{{"product_id", gone}, {"name", "Galletas"}}})},
                {"payments", json::array({json{{"kind", "CASH"}, {"amount", 6900}}})}};
  // Deleted after the cart is built, as when the catalogue changes under an open cart.
  admin().exec("DELETE FROM pos.products WHERE id = " + std::to_string(gone));
  // The refusal must leave the footprint untouched, not sell the remaining line.
  auto before = footprint();
  Outcome a = checkout(input);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "«Galletas» ya no está a la venta. Quítalo del carrito.");
  EXPECT_EQ(footprint(), before);
  // With the gone line removed, 5900 is the rice line alone: 0.5 × 100.00 plus 18 % ITBIS.
  input["lines"].erase(1);
  input["payments"][0]["amount"] = 5900;
  Outcome b = checkout(input);
  EXPECT_TRUE(b.ok) << b.error;
}

// Sent without the cart's names (as a caller other than the sale screen
// may), the refusal names the product by what the business last called it.
TEST_F(Checkout, AProductGoneFromTheCatalogueIsNamedWithoutTheCartsName) {
  // Creating and deleting through the commands needs the product-management permission on top of
  // the manager's.
  auto with = kManager;
  with.push_back("org.products.manage");
  log_in(shop, with);
  // call_ok returns the command's value; product_save answers with the new id.
  auto gone = test::call_ok("product_save", {{"input", {{"name", "Producto Fugaz"}, {"price", 1000}}}}).get<std::int64_t>();
  test::call_ok("product_delete", {{"id", gone}});
  Outcome a = checkout({{"lines", json::array({json{{"product_id", gone}}})},
                        {"payments", json::array({json{{"kind", "CASH"}, {"amount", 1000}}})}});
  EXPECT_EQ(a.error, "«Producto Fugaz» ya no está a la venta. Quítalo del carrito.");
  // Another business's product is never named by this one.
  Outcome b = checkout({{"lines", json::array({json{{"product_id", shop.foreign_product}}})},
                        {"payments", json::array({json{{"kind", "CASH"}, {"amount", 1000}}})}});
  EXPECT_EQ(b.error, "«#" + std::to_string(shop.foreign_product) + "» ya no está a la venta. Quítalo del carrito.");
}

// Cash handed over beside payments that already cover the sale is never
// dropped: it is stored as handed over, applying nothing, and comes back as
// change; the drawer takes it in and gives it back out.
TEST_F(Checkout, CashBeyondWhatIsLeftComesBackAsChange) {
  // Opening a drawer through cash_open needs the cash-management permission.
  auto with = kManager;
  with.push_back("org.cash.manage");
  log_in(shop, with);
  // The drawer opens with 500.00, and every sale below lands in it.
  auto drawer = test::call_ok("cash_open", {{"openingAmount", 50000}});
  struct Case {
    const char* name;
    json payments;
    double discount;
    std::int64_t change;
  };
  // In each case the other payments already cover the sale. The third uses a 100 % discount, so
  // the sale totals zero and the 1.00 cash is all change.
  const Case cases[] = {
      {"card for all, then cash", json::array({json{{"kind", "CARD"}, {"amount", 11800}},
                                               json{{"kind", "CASH"}, {"amount", 1000}, {"tendered", 1000}}}),
       0, 1000},
      {"cash, then card for all", json::array({json{{"kind", "CASH"}, {"amount", 1000}},
                                               json{{"kind", "CARD"}, {"amount", 11800}}}),
       0, 1000},
      {"cash on a sale given away", json::array({json{{"kind", "CASH"}, {"amount", 100}}}), 100, 100},
  };
  for (const auto& c : cases) {
    json input = one_soda_paid(c.payments);
    input["global_discount_percent"] = c.discount;
    Outcome a = checkout(input);
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
    EXPECT_EQ(a.value["change_due"], c.change) << c.name;
    // A cash payment with an explicit tendered, and one without, end up stored the same way.
    auto cash = admin().row("SELECT amount::text, tendered::text FROM pos.payments WHERE kind = 'CASH' AND sale_id = $1",
                            a.value["id"].get<std::int64_t>());
    // Cash applies nothing in every case, even when it is listed before the card that covers the
    // total.
    EXPECT_EQ(cash[0].as<std::string>(), "0.00") << c.name;
    // Whatever was handed over is stored as tendered and equals the change returned.
    EXPECT_EQ(to_cents(cash[1].c_str()), c.change) << c.name;
  }
  // The drawer took in 10.00 + 10.00 + 1.00 = 21.00 and paid it all back, so the expected amount
  // stays at the 500.00 opening.
  auto expected = test::call_ok("cash_status", json::object())["expected"];
  EXPECT_EQ(expected["expected"], 50000);
  EXPECT_EQ(expected["cash_in"], 2100);
  EXPECT_EQ(expected["change"], 2100);
  EXPECT_GT(drawer.get<std::int64_t>(), 0);
}

TEST_F(Checkout, RefusalsWriteNothing) {
  // Negative stock is forbidden for every case here; the stock case depends on it.
  admin().exec("UPDATE core.organizations SET settings = '{\"allow_negative_stock\": false}'");
  auto soda = [&](json payments) { return one_soda_paid(std::move(payments)); };
  // A single cash payment of the given cents.
  auto cash = [](std::int64_t amount) { return json::array({json{{"kind", "CASH"}, {"amount", amount}}}); };
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    json input;
    std::string message;
  };
  // Each case is a refused checkout with its exact message. 11798 is two cents short of the soda's
  // 11800, and the cashier role lacks the discount permission.
  std::vector<Case> cases = {
      {"short payment", kManager, soda(cash(11798)), "El pago recibido es menor que el total de la venta."},
      {"no payment", kManager, soda(json::array()), "Registra al menos un pago."},
      {"payments of nothing", kManager, soda(cash(0)), "Registra al menos un pago."},
      {"credit without customer", kManager, soda(json::array({json{{"kind", "CREDIT"}, {"amount", 11800}}})),
       "Una venta a crédito debe tener un cliente asignado."},
      {"sales permission missing", {"org.sales.view"}, soda(cash(11800)), "Sin permiso"},
      {"global discount without permission", test::role_permissions("cashier"),
       [&] { json i = soda(cash(11800)); i["global_discount_percent"] = 5; return i; }(), "Sin permiso"},
      {"line discount without permission", test::role_permissions("cashier"),
       json{{"lines", json::array({json{{"product_id", shop.soda}, {"discount", 100}}})}, {"payments", cash(11700)}},
       "Sin permiso"},
      {"a product of another business", kManager,
       json{{"lines", json::array({json{{"product_id", shop.foreign_product}, {"name", "Ajeno"}},
                                   json{{"product_id", 0}}})},
            {"payments", cash(100)}},
       "«Ajeno» ya no está a la venta. Quítalo del carrito."},
      {"an unknown product without a name", kManager,
       json{{"lines", json::array({json{{"product_id", 0}}})}, {"payments", cash(100)}},
       "«#0» ya no está a la venta. Quítalo del carrito."},
      {"short by two cents", kManager, soda(cash(11798)), "El pago recibido es menor que el total de la venta."},
      {"card above the total", kManager, soda(json::array({json{{"kind", "CARD"}, {"amount", 50000}}})),
       "Un pago de RD$ 500.00 supera lo que falta por cobrar (RD$ 118.00)."},
      {"credit above the total", kManager,
       [&] {
         // 900000 cents is 9,000.00, far above the 118.00 left to collect.
         json i = soda(json::array({json{{"kind", "CREDIT"}, {"amount", 900000}}}));
         i["customer_id"] = shop.customer;
         return i;
       }(),
       "Un pago de RD$ 9,000.00 supera lo que falta por cobrar (RD$ 118.00)."},
      {"customer of another business", kManager,
       [&] { json i = soda(cash(11800)); i["customer_id"] = shop.foreign_customer; return i; }(),
       "El cliente no existe en este negocio."},
      {"payment method of another business", kManager,
       soda(json::array({json{{"kind", "CASH"}, {"amount", 11800}, {"payment_method_id", shop.foreign_method}}})),
       "El método de pago no existe en este negocio."},
      {"amount beyond the books", kManager, soda(cash(100'000'000'000'000)),
       "Un monto o una cantidad está fuera del rango permitido."},
      {"no sequence for the receipt type", kManager,
       [&] { json i = soda(cash(11800)); i["ncf_type"] = "B14"; return i; }(),
       "No hay una secuencia activa para el comprobante B14. Regístrala en Administración → Comprobantes (NCF)."},
      {"exhausted receipt range", kManager,
       [&] {
         // B01 is asked for with the customer that has a document number, so the refusal comes
         // from the exhausted range.
         json i = soda(cash(11800));
         i["ncf_type"] = "B01";
         i["customer_id"] = shop.company;
         return i;
       }(),
       "La secuencia de comprobantes B01 se agotó. Registra un nuevo rango autorizado por la DGII."},
      // A number wider than the NCF holds can never be issued: the range is used up.
      {"receipt number beyond the NCF width", kManager,
       [&] { json i = soda(cash(11800)); i["ncf_type"] = "B15"; return i; }(),
       "La secuencia de comprobantes B15 se agotó. Registra un nuevo rango autorizado por la DGII."},
      {"two lines of one product beyond its stock", kManager,
       json{{"lines", json::array({json{{"product_id", shop.soda}, {"milli_qty", 3000}},
                                   json{{"product_id", shop.soda}, {"milli_qty", 2500}}})},
            {"payments", cash(70000)}},
       "Existencia insuficiente de Refresco rojo (quedan 5)."},
  };
  // Each case logs in with its own permissions, and the footprint taken before the checkout must
  // be unchanged after it.
  for (const auto& c : cases) {
    log_in(shop, c.permissions);
    auto before = footprint();
    Outcome a = checkout(c.input);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.message) << c.name;
    EXPECT_EQ(footprint(), before) << c.name;
  }
  // A loose line moves no stock, so the same quantity passes.
  log_in(shop, kManager);
  // The oil has no stock, yet half a unit at 25.00 passes. 0.5 × 25.00 = 12.50 is paid as 1250
  // cents.
  Outcome loose = checkout(json{{"lines", json::array({json{{"product_id", shop.loose_oil}, {"milli_qty", 500},
                                                            {"is_loose", true}, {"unit_price", 2500}}})},
                               {"payments", cash(1250)}});
  EXPECT_TRUE(loose.ok) << loose.error;
}

// The audit row is the last write of a sale: when it fails, the sale goes with it.
TEST_F(Checkout, AFailedAuditRowTakesTheWholeSaleWithIt) {
  // The restricted login the commands run as; losing its insert grant makes the sale's audit write
  // fail.
  std::string app_login = TestCluster::shared().db().user;
  admin().exec("REVOKE INSERT ON audit.events FROM " + app_login);
  // Restores the grant when the test's scope ends, however it ends, so later tests can still write
  // audit rows.
  struct Regrant {
    std::string login;
    ~Regrant() { admin().exec("GRANT INSERT ON audit.events TO " + login); }
  } regrant{app_login};
  auto before = footprint();
  json input = one_soda_paid(json::array({json{{"kind", "CASH"}, {"amount", 11800}}}));
  input["ncf_type"] = "B02";
  Outcome a = checkout(input);
  EXPECT_FALSE(a.ok);
  // rfind at position 0 is a starts-with check. The message ends with an identifier the test
  // cannot know.
  EXPECT_EQ(a.error.rfind("Ocurrió un error interno. Revisa el registro de la aplicación. (", 0), 0u) << a.error;
  EXPECT_EQ(footprint(), before);
}

// Sales numbers and NCFs come out consecutive, without gaps or repeats, when
// twenty cashiers' checkouts run at once.
TEST_F(Checkout, ConcurrentCheckoutsNumberWithoutGaps) {
  // Each checkout sells one rice unit by card and asks for a B02 receipt.
  constexpr int kCheckouts = 20;
  json input = {{"lines", json::array({json{{"product_id", shop.rice}}})},
                {"payments", json::array({json{{"kind", "CARD"}, {"amount", 11800}}})},
                {"ncf_type", "B02"}};
  std::vector<std::future<Outcome>> pending;
  // All commands are sent before any result is awaited, so they run concurrently.
  for (int i = 0; i < kCheckouts; ++i) pending.push_back(send_command("pos_checkout", json{{"input", input}}));
  std::set<std::int64_t> numbers;
  std::set<std::string> ncfs;
  for (auto& f : pending) {
    Outcome a = f.get();
    ASSERT_TRUE(a.ok) << a.error;
    numbers.insert(a.value["number"].get<std::int64_t>());
    ncfs.insert(a.value["ncf"].get<std::string>());
  }
  // Twenty distinct numbers whose smallest is 1 and largest is 20 can only be 1 through 20, each
  // exactly once.
  ASSERT_EQ(numbers.size(), std::size_t{kCheckouts});
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kCheckouts);
  ASSERT_EQ(ncfs.size(), std::size_t{kCheckouts});
  // NCFs are zero-padded to a fixed width, so the set's text order matches numeric order.
  EXPECT_EQ(*ncfs.begin(), "B0200000001");
  EXPECT_EQ(*ncfs.rbegin(), "B0200000020");
  // 100.000 less twenty sales of one unit each.
  EXPECT_EQ(admin().row("SELECT quantity::text FROM inv.stock WHERE product_id = " + std::to_string(shop.rice))[0]
                .as<std::string>(),
            "80.000");
}

// With negative stock forbidden, many checkouts that all saw the last unit in
// stock are held at the door together; exactly one gets it.
TEST_F(Checkout, OnlyOneCheckoutWinsTheLastUnit) {
  constexpr int kRivals = 6;
  // Without this setting, every rival could sell the last unit into negative stock.
  admin().exec("UPDATE core.organizations SET settings = '{\"allow_negative_stock\": false}'");
  json input = {{"lines", json::array({json{{"product_id", shop.last_unit}}})},
                {"payments", json::array({json{{"kind", "CASH"}, {"amount", 5000}}})}};
  auto before = footprint();

  // Hold the store's sale counter so every rival reads the stock before any commits.
  auto gate = TestCluster::shared().admin();
  auto gate_tx = std::make_unique<pqxx::work>(*gate);
  gate_tx->exec("SELECT next_sale FROM pos.store_counters FOR UPDATE");
  std::vector<std::future<Outcome>> pending;
  for (int i = 0; i < kRivals; ++i) pending.push_back(send_command("pos_checkout", json{{"input", input}}));
  // Polls the server's activity view until all rivals are waiting on a lock in a query that names
  // next_sale_number; it returns false if it gives up.
  bool all_wait = test::wait_until("every rival waiting at the sale counter", [&] {
    return admin().row("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                       "query LIKE '%next_sale_number%'")[0].as<int>() >= kRivals;
  });
  // Released before all_wait is checked, so the rivals are never left blocked.
  gate_tx->abort();
  if (!all_wait) {
    // Every command finishes before the test fails, so none runs into the next test's reset.
    for (auto& f : pending) f.wait();
    FAIL() << "the rivals never all reached the counter";
  }

  int won = 0;
  for (auto& f : pending) {
    Outcome a = f.get();
    if (a.ok)
      ++won;
    else
      EXPECT_EQ(a.error, "Existencia insuficiente de Queso de hoja (quedan 0).");
  }
  EXPECT_EQ(won, 1);
  auto after = footprint();
  EXPECT_EQ(admin().row("SELECT quantity::text FROM inv.stock WHERE product_id = " + std::to_string(shop.last_unit))[0]
                .as<std::string>(),
            "0.000");
  // Footprint positions 0, 3, 4 and 5 are sales, movements, audit rows and the counter sum; each
  // grew by exactly one.
  EXPECT_EQ(std::stoll(after[0]) - std::stoll(before[0]), 1);  // one sale
  EXPECT_EQ(std::stoll(after[3]) - std::stoll(before[3]), 1);  // one movement
  EXPECT_EQ(std::stoll(after[4]) - std::stoll(before[4]), 1);  // one audit row
  EXPECT_EQ(std::stoll(after[5]) - std::stoll(before[5]), 1);  // one number drawn
}

// Requests a command sends to the server, seen from the client: libpq's own
// trace of the one pooled connection left free (the others are held), where
// each request ends with a Sync (extended protocol) or is one Query.
class RoundTrips {
 public:
  // Takes every open pooled connection, or at least one, then hands the last back. The command
  // under test must use that connection, and that is the one traced.
  RoundTrips() {
    auto pool = TestCluster::shared().state()->pool();
    // At least one, so a pool that reports none open still gets a connection to trace.
    std::size_t open = std::max<std::size_t>(1, pool->open_count());
    for (std::size_t i = 0; i < open; ++i) held_.push_back(pool->acquire());
    // The raw connection stays owned by the pool; only the pointer is kept for tracing.
    traced_ = held_.back().get().raw();
    held_.pop_back();  // back to the pool: the only idle connection
  }
  // Stops tracing before freeing the buffer the trace stream writes into. The held connections go
  // back to the pool when held_ is destroyed afterwards.
  ~RoundTrips() {
    stop();
    std::free(text_);
  }
  RoundTrips(const RoundTrips&) = delete;
  RoundTrips& operator=(const RoundTrips&) = delete;

  // Calling start again discards any earlier trace.
  void start() {
    stop();
    std::free(text_);
    text_ = nullptr;
    // open_memstream grows text_ as libpq writes and keeps size_ up to date on flush and close.
    file_ = open_memstream(&text_, &size_);
    PQtrace(traced_, file_);
    PQsetTraceFlags(traced_, PQTRACE_SUPPRESS_TIMESTAMPS);
  }
  // The requests since start().
  int count() {
    // The stream is closed first so text_ and size_ hold the whole trace.
    stop();
    int requests = 0;
    // text_ is still null if start never ran, and that counts as no requests.
    std::istringstream lines(std::string(text_ ? text_ : "", size_));
    // Trace lines starting with "F" are messages the client sent. A Sync ends an extended-protocol
    // request, and a Query message is a whole simple-protocol request.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("F\t") && (line.find("\tSync") != std::string::npos ||
                                        line.find("\tQuery\t") != std::string::npos))
        ++requests;
    return requests;
  }

 private:
  // A no-op when not tracing. libpq is detached before the stream is closed so it never writes to
  // a closed file.
  void stop() {
    if (!file_) return;
    PQuntrace(traced_);
    std::fclose(file_);
    file_ = nullptr;
  }

  // Holds every other connection for the object's lifetime, keeping the traced one the only idle
  // one.
  std::vector<db::PooledConnection> held_;
  PGconn* traced_ = nullptr;
  std::FILE* file_ = nullptr;
  char* text_ = nullptr;
  std::size_t size_ = 0;
};

// A two-line cash sale, sent as the till sends it (with its key), in eight
// requests to the server (BEGIN, which also asks whether the cashier still
// stands, the key's claim, the sale's four, the key's answer, COMMIT), once
// the connection has its statements prepared.
TEST_F(Checkout, TwoLineSaleTakesEightRequests) {
  // 23600 is two lines of 118.00 each, rice with tax added and soda with it included. The 300.00
  // handed over leaves change.
  json input = {{"lines", json::array({json{{"product_id", shop.rice}}, json{{"product_id", shop.soda}}})},
                {"payments", json::array({json{{"kind", "CASH"}, {"amount", 23600}, {"tendered", 30000},
                                               {"payment_method_id", shop.cash}}})}};
  // Created before the first sale, so the warm-up sale also runs on the traced connection and
  // prepares its statements there.
  RoundTrips trips;
  ASSERT_TRUE(checkout(input).ok);
  // Tracing starts only after the warm-up, so preparing statements is not counted.
  trips.start();
  Outcome sale = checkout(input);
  // Counted before the assertions, which stops the trace even if an assertion returns early.
  int requests = trips.count();
  ASSERT_TRUE(sale.ok) << sale.error;
  EXPECT_EQ(requests, 8);
  // Number 2 because the warm-up sale took 1.
  EXPECT_EQ(sale.value["number"], 2);

  // The check is still made: a paused cashier's next sale is refused and the session ends.
  admin().exec("UPDATE core.org_memberships SET is_active = false WHERE user_id = $1", shop.user);
  EXPECT_EQ(checkout(input).error, "Tu sesión expiró. Vuelve a iniciar sesión.");
  EXPECT_FALSE(TestCluster::shared().state()->current_session());
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales"), 2);
}

// A sale's own statements run on generic plans (not planned again on each
// run); the setting ends with the sale's transaction, committed or refused,
// so the next command on the pooled connection plans as usual.
TEST_F(Checkout, GenericPlansStayInsideTheSale) {
  auto pool = TestCluster::shared().state()->pool();
  // A pooled connection set up for the shop and cashier. It lets the sale service run directly on
  // a transaction the test controls.
  auto conn = db::db_conn(*pool, db::RequestContext{shop.org, shop.user, false});
  ASSERT_TRUE(conn) << conn.error().debug();
  auto mode = [](pqxx::transaction_base& tx) {
    return tx.exec("SELECT current_setting('plan_cache_mode')")[0][0].as<std::string>();
  };
  // A one-unit rice sale paid with 1000.00 cash, more than its 118.00 total, with the given
  // customer.
  auto sale_of = [&](std::optional<std::int64_t> customer) {
    CommitInput input;
    CartLine line;
    line.product_id = shop.rice;
    input.lines.push_back(line);
    input.customer_id = customer;
    PaymentIn cash;
    cash.kind = "CASH";
    cash.amount = 100000;
    cash.payment_method_id = shop.cash;
    input.payments.push_back(cash);
    return input;
  };
  const SaleActor actor{"es", shop.org, shop.store, shop.user};
  struct Case {
    const char* what;
    bool drawer_open;
    std::optional<std::int64_t> customer;  // another business's is refused after the drawer's lock
    bool sold;
  };
  // The cases run in order; the drawer opened for the second stays open for the third.
  for (const Case& c : {Case{"no drawer, sold", false, std::nullopt, true},
                        Case{"open drawer, sold", true, shop.customer, true},
                        Case{"open drawer, refused", true, shop.foreign_customer, false}}) {
    SCOPED_TRACE(c.what);
    // Inserts the drawer only once, since the third case finds it already open.
    if (c.drawer_open && admin().id("SELECT count(*) FROM pos.cash_sessions") == 0)
      admin().exec("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3)", shop.org,
                   shop.store, shop.user);
    std::optional<std::int64_t> sale_id;
    {
      // A pqxx::work destroyed without commit rolls back, so the refused case leaves nothing
      // written.
      pqxx::work tx(conn->get());
      auto sale = checkout_tx(tx, sale_of(c.customer), actor);
      // Checked inside the transaction, on the refused case too, before the transaction ends.
      EXPECT_EQ(mode(tx), "force_generic_plan");
      ASSERT_EQ(sale.has_value(), c.sold);
      if (sale) {
        sale_id = sale->id;
        tx.commit();
      }
    }
    if (sale_id) {
      // The sale carries a drawer exactly when one was open.
      EXPECT_EQ(admin().row("SELECT cash_session_id FROM pos.sales WHERE id = $1", *sale_id)[0].is_null(),
                !c.drawer_open);
    }
    // After the transaction ended, a plain statement on the same connection must see the ordinary
    // setting again.
    pqxx::nontransaction after(conn->get());
    EXPECT_EQ(mode(after), "auto");
  }
}

TEST_F(Checkout, QuoteHidesCostAndIgnoresDiscountsWithoutPermission) {
  // One and a half rice units with a 5.00 line discount and a 10 % global discount.
  json args = {{"lines", json::array({json{{"product_id", shop.rice}, {"milli_qty", 1500}, {"discount", 500}}})},
               {"discountPercent", 10}};
  Outcome manager = call("pos_quote", args);
  ASSERT_TRUE(manager.ok) << manager.error;
  // 15000 less 500, less 10 % of 14500 (1450): 13050 net, 2349 ITBIS.
  EXPECT_EQ(manager.value["discount"], 1950);
  // 13050 net plus 2349 ITBIS makes 15399.
  EXPECT_EQ(manager.value["total"], 15399);
  // Cost is 1.5 × 60.00; on_hand is in thousandths, so 100000 is 100 units.
  EXPECT_EQ(manager.value["cost"], 9000);
  EXPECT_EQ(manager.value["lines"][0]["unit_cost"], 6000);
  EXPECT_EQ(manager.value["lines"][0]["on_hand"], 100000);

  // The cashier role cannot discount, so both discounts are ignored rather than refused: 15000
  // plus 18 % is 17700, and cost figures come back null.
  log_in(shop, test::role_permissions("cashier"));
  Outcome cashier = call("pos_quote", args);
  ASSERT_TRUE(cashier.ok) << cashier.error;
  EXPECT_EQ(cashier.value["discount"], 0);
  EXPECT_EQ(cashier.value["total"], 17700);
  EXPECT_TRUE(cashier.value["cost"].is_null());
  EXPECT_TRUE(cashier.value["lines"][0]["unit_cost"].is_null());

  // A product id of the wrong type is refused by the dispatcher's argument parsing, with the key
  // path in the message.
  Outcome bad = call("pos_quote", json{{"lines", json::array({json{{"product_id", "x"}}})}});
  EXPECT_EQ(bad.error, "command pos_quote invalid value for key lines.0.product_id: expected integer");
}

// The stock-movement service on the caller's transaction, as the application login.
TEST_F(Checkout, StockMovementsKeepLevelAndLedgerTogether) {
  // A movement on the loose oil with no cost, reference or note; quantities are in thousandths.
  auto plain = [&](std::int64_t quantity, std::string kind) {
    return StockMovement{.organization_id = shop.org, .store_id = shop.store, .product_id = shop.loose_oil,
                         .quantity = quantity, .kind = std::move(kind)};
  };
  auto pool = TestCluster::shared().state()->pool();
  auto conn = db::db_conn(*pool, db::RequestContext{shop.org, shop.user, false});
  ASSERT_TRUE(conn) << conn.error().debug();
  {
    // This transaction is never committed, so it rolls back when it leaves scope; none of its
    // movements appear in the ledger read at the end.
    pqxx::work tx(conn->get());
    // The oil starts at zero, so an IN of 2.500 returns the new level 2500.
    auto first = apply_movement(tx, StockMovement{shop.org, shop.store, shop.loose_oil, 2500, "IN", 2000, "manual",
                                                  std::nullopt, "entrada", shop.user});
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(*first, 2500);
    // Negative stock is allowed here because the organization's settings are not changed, so 2.500
    // − 4.000 leaves −1.500.
    auto out = apply_movement(tx, plain(-4000, "OUT"));
    EXPECT_EQ(out.value_or(0), -1500);
    // Setting the level it already has returns that same level.
    EXPECT_EQ(set_stock_level(tx, shop.org, shop.store, shop.loose_oil, -1500, "ADJUST", {}, {}, {}, {}).value_or(0),
              -1500);
    EXPECT_EQ(set_stock_level(tx, shop.org, shop.store, shop.loose_oil, 7500, "COUNT", "inventory_count", 7, "conteo",
                              shop.user).value_or(0),
              7500);
    // An unknown movement kind is refused.
    EXPECT_FALSE(apply_movement(tx, plain(1, "GIFT")).has_value());
  }
  {
    pqxx::work tx(conn->get());
    // Inserted and committed by the superuser, with no stock row. A -1 result here would mean an
    // error rather than the zero reported for a product that never moved.
    auto never_moved = admin().row("INSERT INTO pos.products (organization_id, name) VALUES (" + std::to_string(shop.org) +
                                   ", 'Nuevo') RETURNING id")[0].as<std::int64_t>();
    EXPECT_EQ(stock_on_hand_tx(tx, shop.store, never_moved).value_or(-1), 0);
    // The same steps again, this time committed.
    apply_movement(tx, plain(2500, "IN"));
    apply_movement(tx, plain(-4000, "OUT"));
    EXPECT_EQ(set_stock_level(tx, shop.org, shop.store, shop.loose_oil, 7500, "COUNT", "inventory_count", 7, "conteo",
                              shop.user).value_or(0),
              7500);
    tx.commit();
  }
  // Read outside any transaction after the commit.
  EXPECT_EQ(stock_on_hand(conn->get(), shop.store, shop.loose_oil).value_or(0), 7500);
  auto ledger = admin().exec("SELECT kind, quantity::text, balance_after::text, unit_cost IS NULL FROM inv.movements "
                             "WHERE product_id = " + std::to_string(shop.loose_oil) + " ORDER BY id");
  // Only the committed transaction's three movements exist.
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[0][2].as<std::string>(), "2.500");
  EXPECT_EQ(ledger[1][2].as<std::string>(), "-1.500");
  EXPECT_EQ(ledger[2][0].as<std::string>(), "COUNT");
  // The count records the difference: 7.500 − (−1.500) = 9.000, with no unit cost.
  EXPECT_EQ(ledger[2][1].as<std::string>(), "9.000");
  EXPECT_EQ(ledger[2][2].as<std::string>(), "7.500");
  EXPECT_TRUE(ledger[2][3].as<bool>());
}

// A batch locks in product order whatever the order of its lines, and each
// movement's balance counts the lines of its product before it.
TEST_F(Checkout, StockBatchLeavesARunningBalancePerProduct) {
  auto pool = TestCluster::shared().state()->pool();
  auto conn = db::db_conn(*pool, db::RequestContext{shop.org, shop.user, false});
  ASSERT_TRUE(conn) << conn.error().debug();
  // max and min pick the lines' order, so the test holds whichever product has the larger id.
  std::int64_t oil = shop.loose_oil, rice = shop.rice;
  std::int64_t oil_before = stock_on_hand(conn->get(), shop.store, oil).value_or(0);
  std::int64_t rice_before = stock_on_hand(conn->get(), shop.store, rice).value_or(0);
  {
    pqxx::work tx(conn->get());
    // The higher product id is listed first and appears twice; its two lines must run in the order
    // given.
    StockBatch batch{.organization_id = shop.org, .store_id = shop.store, .kind = "COUNT",
                     .reference_type = "inventory_count", .reference_id = 9, .note = "Conteo 9",
                     .user_id = shop.user,
                     .lines = {{std::max(oil, rice), 2000}, {std::min(oil, rice), -500}, {std::max(oil, rice), 1000}}};
    // One level per product, sorted by product id, whatever order the lines came in.
    auto levels = apply_movements(tx, batch);
    ASSERT_TRUE(levels) << levels.error().debug();
    ASSERT_EQ(levels->size(), 2u);
    EXPECT_EQ((*levels)[0].product_id, std::min(oil, rice));
    EXPECT_EQ((*levels)[1].product_id, std::max(oil, rice));
    tx.commit();
  }
  // The before-levels arranged by product id, to match the ledger's order.
  std::int64_t low_before = oil < rice ? oil_before : rice_before, high_before = oil < rice ? rice_before : oil_before;
  auto ledger = admin().exec("SELECT product_id, quantity::text, balance_after::text, note FROM inv.movements "
                             "WHERE reference_id = 9 AND kind = 'COUNT' ORDER BY id");
  ASSERT_EQ(ledger.size(), 3u);
  // The lower product's movement was written first although its line came second, showing the lock
  // order by product.
  EXPECT_EQ(ledger[0][0].as<std::int64_t>(), std::min(oil, rice));
  EXPECT_EQ(ledger[0][2].as<std::string>(), thousandths_to_decimal(low_before - 500));
  EXPECT_EQ(ledger[1][1].as<std::string>(), "2.000");
  EXPECT_EQ(ledger[1][2].as<std::string>(), thousandths_to_decimal(high_before + 2000));
  // The second line of the higher product builds on the first: its balance is the start plus 2.000
  // plus 1.000.
  EXPECT_EQ(ledger[2][2].as<std::string>(), thousandths_to_decimal(high_before + 3000));
  EXPECT_EQ(ledger[2][3].as<std::string>(), "Conteo 9");
}

}  // namespace
