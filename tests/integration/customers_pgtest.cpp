// Customers, their credit and what they owe, through the dispatcher as the
// restricted application login: the directory, the card, saving and deleting,
// payments spread over open credit sales, and receivables by age. Credit
// sales are made by pos_checkout, as the sale screen makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "money/money.hpp"
#include "services/sale.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TestCluster;

namespace {

// Everything the tests here ask of a manager: view and manage customers, and create, view and void
// sales. SetUp signs the manager in with it, so each test starts as the manager.
const std::vector<std::string> kManager = {"org.customers.view", "org.customers.manage", "org.sales.create",
                                           "org.sales.view", "org.sales.void"};
// A custom role that may sell and look customers up, and no more.
const std::vector<std::string> kSellsOnly = {"org.customers.view", "org.sales.create"};

// One business with a product of 1.00 (no stock kept), cash, card and
// credit methods, a manager and a cashier; and a second business.
class CustomersTest : public ::testing::Test {
 protected:
  // Direct database access, outside the dispatcher. Used to build the fixture rows, to age sales
  // and to read back what the commands stored.
  test::AdminDb admin;
  // Ids filled by SetUp; the tests refer to the business, its store, both users and the one
  // product through these.
  std::int64_t org = 0, store = 0, manager = 0, cashier = 0, product = 0;
  // A second business and its only customer. Used to show that commands never reach another
  // business's records and that document uniqueness stops at the business.
  std::int64_t other_org = 0, stranger = 0;

  // Wipes the data first so counts such as audits() start from an empty database. All inserts
  // share one transaction, committed before login so the dispatcher's connections can see them.
  void SetUp() override {
    TestCluster::shared().reset_data();
    pqxx::work tx(admin.connection());
    org = test::insert_business(tx, {.name = "Colmado Rosa", .slug = "rosa"});
    store = test::insert_store(tx, {.org = org, .name = "Principal", .code = "PRIN", .is_default = true});
    manager = test::insert_user(tx, {.email = "gerente@rosa.do", .name = "Gerente"});
    cashier = test::insert_user(tx, {.email = "caja@rosa.do", .name = "Cajera"});
    // No stock kept, so a sale of any size never fails on stock. The price of 1.00 lets sell()
    // turn a cent amount straight into a quantity.
    product = test::insert_product(tx, {.org = org, .name = "Queso", .price = "1.00", .track_stock = false});
    // Three methods whose kinds CASH, CARD and CREDIT are the kinds that sell() and
    // customer_payment name.
    for (auto [key, name, kind] : {std::tuple{"cash", "Efectivo", "CASH"}, std::tuple{"card", "Tarjeta", "CARD"},
                                   std::tuple{"credit", "Crédito", "CREDIT"}})
      test::insert_payment_method(tx, {.org = org, .key = key, .name = name, .kind = kind});
    // Its customer carries the same document digits that the first test gives a customer of this
    // business.
    other_org = test::insert_business(tx, {.name = "Otra", .slug = "otra"});
    stranger = test::insert_customer(tx, {.org = other_org, .name = "Ajeno", .doc_type = "CEDULA",
                                          .doc_number = "00112345678"});
    // Committed before login, so the signed-in user's commands find the business and its store.
    tx.commit();
    login(manager, kManager);
  }

  // Signs in as `user` in this business and store. The calls made afterwards run with exactly
  // `permissions`, which is how the tests switch between manager and cashier.
  void login(std::int64_t user, std::vector<std::string> permissions) {
    test::sign_in({.user = user, .org = org, .store = store, .permissions = std::move(permissions)});
  }

  // An input without "id" creates a customer; with "id" it updates that one. Either way the
  // command answers the customer's id.
  std::int64_t save(json input) { return call_ok("customer_save", {{"input", std::move(input)}}).get<std::int64_t>(); }
  // A credit limit of 0 unless given, in cents.
  std::int64_t customer(const std::string& name, std::int64_t credit_limit = 0) {
    return save({{"name", name}, {"credit_limit", credit_limit}});
  }

  // A sale of `amount` cents (units of 1.00) on credit, or paid as `kind`.
  std::int64_t sell(std::int64_t customer_id, std::int64_t amount, const char* kind = "CREDIT") {
    // milli_qty is amount × 10, so at 1.00 each the line totals `amount` cents. For example, 20000
    // gives 200000 milli = 200 units = 200.00, paid in one payment of the same kind and amount.
    json input = {{"lines", json::array({{{"product_id", product}, {"milli_qty", amount * 10}}})},
                  {"payments", json::array({{{"kind", kind}, {"label", kind}, {"amount", amount}}})},
                  {"customer_id", customer_id}};
    // Goes through pos_checkout as the sale screen does, and answers the new sale's id.
    return call_ok("pos_checkout", {{"input", input}})["id"].get<std::int64_t>();
  }
  // Moves the sale's sold_at back by `days`, which is where every age and ordering in these tests
  // comes from. A negative count puts the sale in the future.
  void age(std::int64_t sale, int days) {
    admin.exec("UPDATE pos.sales SET sold_at = now() - make_interval(days => $2) WHERE id = $1", sale, days);
  }

  // First column of the first row, with SQL NULL turned into "<null>", so tables of cases can
  // expect "no value" as plain text.
  std::string text(const std::string& sql, std::int64_t id) {
    auto r = admin.exec(sql, id);
    return r[0][0].is_null() ? "<null>" : r[0][0].as<std::string>();
  }
  std::int64_t number(const std::string& sql, std::int64_t id) { return admin.exec(sql, id)[0][0].as<std::int64_t>(); }
  // The customer's stored balance column, read as text and converted to cents.
  std::int64_t balance(std::int64_t id) { return to_cents(text("SELECT balance FROM pos.customers WHERE id = $1", id)); }
  // Sums due_total over the customer's completed sales only, leaving voided ones out. Comparing it
  // with balance() checks that the stored balance follows the sales.
  std::int64_t due_sum(std::int64_t id) {
    return to_cents(text("SELECT COALESCE(SUM(due_total), 0) FROM pos.sales WHERE customer_id = $1 "
                         "AND status = 'COMPLETED'",
                         id));
  }
  // Counts audit events of one verb across the whole database. The exact expected counts depend on
  // SetUp having reset the data.
  std::int64_t audits(const char* verb) {
    return admin.exec("SELECT count(*) FROM audit.events WHERE verb = $1", std::string(verb))[0][0].as<std::int64_t>();
  }
};

// Keeps the answer's order, so tests comparing against it also check the sort.
std::vector<std::string> names_of(const json& items) {
  std::vector<std::string> names;
  for (const auto& c : items) names.push_back(c["name"].get<std::string>());
  return names;
}

// ---- saving ------------------------------------------------------------------

TEST_F(CustomersTest, DocumentsAreKeptAsLettersAndDigitsAndUniquePerTypeAndBusiness) {
  // doc_type is json so a case can pass null as well as text.
  struct Case {
    json doc_type;
    json doc_number;
    std::string stored_type;
    std::string stored_number;  // "<null>" for none
  };
  // A document is kept only when its type is written exactly as one of the four kinds. Its number
  // keeps ASCII letters and digits only, and is dropped when nothing remains. With any other type,
  // the type is stored as NONE and the number is dropped.
  for (const auto& c : std::vector<Case>{
           {"CEDULA", "001-1234567-8", "CEDULA", "00112345678"},
           {"CEDULA", "  402 1234567.9  ", "CEDULA", "40212345679"},
           {"RNC", "1-31-24680-2", "RNC", "131246802"},
           {"PASSPORT", "Ñab-12 c", "PASSPORT", "ab12c"},  // letters with accents go, case stays
           {"RNC", " - - ", "RNC", "<null>"},
           {"cedula", "001-7654321-0", "NONE", "<null>"},  // not one of the four as written
           {"OTRO", "123", "NONE", "<null>"},
           {nullptr, "123", "NONE", "<null>"},
           {"NONE", "123", "NONE", "<null>"},
       }) {
    // Each case makes a new customer of the same name, so only the documents can collide. Of the
    // cases, only the first two keep a CEDULA, and their digits differ.
    std::int64_t id = save({{"name", "Cliente"}, {"doc_type", c.doc_type}, {"doc_number", c.doc_number}});
    EXPECT_EQ(text("SELECT doc_type FROM pos.customers WHERE id = $1", id), c.stored_type) << c.doc_number;
    EXPECT_EQ(text("SELECT doc_number FROM pos.customers WHERE id = $1", id), c.stored_number) << c.doc_number;
  }

  // "001-1234567-8" is taken by the first customer: typed either way, the
  // same document of the same type is refused; its owner may save it again;
  // another type, or another business (the stranger), is no conflict.
  std::int64_t first = number("SELECT id FROM pos.customers WHERE doc_number = '00112345678' AND organization_id = $1",
                              org);
  // Both typings reduce to the same digits, 00112345678, so both hit the first customer's CEDULA.
  for (const char* typed : {"00112345678", "001 1234567 8"})
    EXPECT_EQ(call_refused("customer_save",
                           {{"input", {{"name", "Otro"}, {"doc_type", "CEDULA"}, {"doc_number", typed}}}}),
              "Ya existe un cliente con ese documento.");
  // Saving the owner with its own document, typed with dashes, is no conflict and keeps the same
  // id.
  EXPECT_EQ(save({{"id", first}, {"name", "Cliente Uno"}, {"doc_type", "CEDULA"}, {"doc_number", "001-1234567-8"}}),
            first);
  // The same digits under RNC belong to another type, so they are accepted.
  save({{"name", "Empresa"}, {"doc_type", "RNC"}, {"doc_number", "00112345678"}});
}

TEST_F(CustomersTest, SaveChecksAndBoundsEveryField) {
  // Exactly the name limit; one more character is refused below.
  std::string name160(160, 'n');
  struct Refused {
    json input;
    std::string text;
  };
  // Each bad field is refused with its own text. The limits are 160 for the name and 2000 for
  // notes.
  for (const auto& c : std::vector<Refused>{
           {{{"name", "   "}}, "Completa los campos obligatorios."},
           {{{"name", name160 + "n"}}, "No puede tener más de 160 caracteres."},
           {{{"name", "Ana"}, {"email", "ana.rosa.do"}}, "Escribe un correo válido."},
           {{{"name", "Ana"}, {"notes", std::string(2001, 'z')}}, "El texto no puede tener más de 2000 caracteres."},
           {{{"name", "Ana"}, {"credit_limit", 100'000'000'000'000'000}},
            "Un monto o una cantidad está fuera del rango permitido."},
       })
    EXPECT_EQ(call_refused("customer_save", {{"input", c.input}}), c.text) << c.input.dump();
  // A malformed record is refused by the reader, before the body runs.
  EXPECT_EQ(call_refused("customer_save", {{"input", {{"email", "a@b.do"}}}}),
            "command customer_save invalid value for key input.name: expected text");
  // The input is text instead of a record, so the reader refuses it before any field is looked at.
  EXPECT_EQ(call_refused("customer_save", {{"input", "Ana"}}),
            "command customer_save invalid value for key input: expected struct CustomerInput");

  // Edge values that are accepted. Spaces around the name are trimmed, leaving exactly 160. A
  // blank email becomes null. Phone and address are cut to 40 and 300 instead of refused. A
  // negative credit limit is stored as 0, and is_active false is ignored on creation.
  std::int64_t id = save({{"name", "  " + name160 + "  "},
                          {"email", "   "},
                          {"phone", std::string(50, '8')},
                          {"address", std::string(310, 'a')},
                          {"notes", std::string(2000, 'z')},
                          {"credit_limit", -100},
                          {"is_active", false}});
  auto card = call_ok("customer_get", {{"id", id}})["customer"];
  EXPECT_EQ(card["name"], name160);
  EXPECT_TRUE(card["email"].is_null());
  EXPECT_EQ(card["phone"].get<std::string>().size(), 40u);
  EXPECT_EQ(card["address"].get<std::string>().size(), 300u);
  EXPECT_EQ(card["notes"].get<std::string>().size(), 2000u);  // all the reader accepts
  EXPECT_EQ(card["credit_limit"], 0);
  EXPECT_EQ(card["is_active"], true);  // a new customer is always active

  // On an update, the email is trimmed and is_active false is honoured.
  save({{"id", id}, {"name", "Ana Rosa"}, {"email", " ana@rosa.do "}, {"credit_limit", 50000}, {"is_active", false}});
  card = call_ok("customer_get", {{"id", id}})["customer"];
  EXPECT_EQ(card["email"], "ana@rosa.do");
  EXPECT_EQ(card["credit_limit"], 50000);
  EXPECT_EQ(card["is_active"], false);
  // One event per successful save; the refused calls above wrote none.
  EXPECT_EQ(audits("customer.saved"), 2);
}

// An id that exists nowhere and an id of the other business get the same answer, so a user learns
// nothing about other businesses.
TEST_F(CustomersTest, SaveOrDeleteOfNoCustomerOfTheBusinessIsNotFoundAndLeavesNoTrace) {
  for (std::int64_t id : {std::int64_t{987654}, stranger}) {
    EXPECT_EQ(call_refused("customer_save", {{"input", {{"id", id}, {"name", "Cambiado"}}}}), "No encontrado");
    EXPECT_EQ(call_refused("customer_delete", {{"id", id}}), "No encontrado");
    EXPECT_EQ(call_refused("customer_get", {{"id", id}}), "No encontrado");
  }
  // The other business's customer is untouched by the refused save and delete.
  EXPECT_EQ(text("SELECT name FROM pos.customers WHERE id = $1", stranger), "Ajeno");
  EXPECT_EQ(audits("customer.saved") + audits("customer.deleted"), 0);
}

// ---- the directory -------------------------------------------------------------

TEST_F(CustomersTest, ListFindsWithoutAccentsKeepsInactiveLastAndPages) {
  // Accented names, found below by unaccented, upper-case queries.
  for (const char* name : {"José Núñez", "Ana Peña", "Bodega Ámbar", "Carlos Díaz"}) customer(name);
  // A phone number and a document, so the list can be searched by digits as well as by name.
  std::int64_t zoila = save({{"name", "Zoila Mora"}, {"phone", "809-555-1234"}, {"doc_type", "CEDULA"},
                             {"doc_number", "001-0000000-1"}});
  // Aarón sorts first by name, but once made inactive he is listed after every active customer.
  std::int64_t aaron = customer("Aarón Viejo");
  save({{"id", aaron}, {"name", "Aarón Viejo"}, {"is_active", false}});
  // 200.00 on credit gives Zoila the only balance, which the "balance" filter and the counters
  // below show.
  sell(zoila, 20000);

  struct Case {
    json args;
    std::vector<std::string> names;
  };
  // A blank query counts as no query. The search ignores accents and case, matches part of a
  // phone, and compares a document typed with dashes against its stored digits. "balance" keeps
  // only customers who owe.
  for (const auto& c : std::vector<Case>{
           {json::object(), {"Ana Peña", "Bodega Ámbar", "Carlos Díaz", "José Núñez", "Zoila Mora", "Aarón Viejo"}},
           {{{"q", "   "}}, {"Ana Peña", "Bodega Ámbar", "Carlos Díaz", "José Núñez", "Zoila Mora", "Aarón Viejo"}},
           {{{"q", "JOSE NUNEZ"}}, {"José Núñez"}},
           {{{"q", "ámbar"}}, {"Bodega Ámbar"}},
           {{{"q", "555-12"}}, {"Zoila Mora"}},
           {{{"q", "0000000"}}, {"Zoila Mora"}},
           {{{"q", "001-0000000"}}, {"Zoila Mora"}},  // typed as printed, compared as stored
           {{{"balance", true}}, {"Zoila Mora"}},
           {{{"q", "ana"}, {"balance", true}}, {}},
       }) {
    // "total" counts every match, not only the items on this page.
    auto page = call_ok("customers_list", c.args);
    EXPECT_EQ(names_of(page["items"]), c.names) << c.args.dump();
    EXPECT_EQ(page["total"], c.names.size()) << c.args.dump();
  }
  // Zoila's row carries her counters: 1 sale, 200.00 spent and 200.00 owed.
  auto zoila_row = call_ok("customers_list", {{"q", "zoila"}})["items"][0];
  EXPECT_EQ(zoila_row["sales_count"], 1);
  EXPECT_EQ(zoila_row["total_spent"], 20000);
  EXPECT_EQ(zoila_row["balance"], 20000);

  // With the six above, 26 customers; at 25 a page that makes 2 pages.
  for (int i = 0; i < 20; ++i) customer("Relleno " + std::to_string(100 + i));  // 26 in all
  // A page that is missing, zero or negative is read as page 1.
  for (json page : {json(nullptr), json(0), json(-3)}) {
    auto first = call_ok("customers_list", {{"page", page}});
    EXPECT_EQ(first["page"], 1);
    EXPECT_EQ(first["pages"], 2);
    EXPECT_EQ(first["items"].size(), 25u);
  }
  // The 26th customer, alone on page 2, is Aarón, because inactive customers go last.
  auto second = call_ok("customers_list", {{"page", 2}});
  EXPECT_EQ(names_of(second["items"]), std::vector<std::string>{"Aarón Viejo"});
  // A page past the end answers no items rather than a refusal.
  EXPECT_TRUE(call_ok("customers_list", {{"page", 9}})["items"].empty());
}

// The till's customer field: the whole business, active customers only, by a
// name in part or a document typed as printed; the 600th by name as well.
TEST_F(CustomersTest, TillFindsAnyActiveCustomerByNameOrDocumentAsPrinted) {
  // Written straight into the table, bypassing customer_save. lpad makes the names Cliente 0001 to
  // Cliente 0600, so they sort in numeric order.
  admin.exec(
      "INSERT INTO pos.customers (organization_id, name) "
      "SELECT $1, 'Cliente ' || lpad(i::text, 4, '0') FROM generate_series(1, 600) AS i",
      org);
  save({{"name", "Zoila Mora"}, {"doc_type", "CEDULA"}, {"doc_number", "001-1234567-8"}});
  save({{"name", "Ferretería Núñez"}, {"doc_type", "RNC"}, {"doc_number", "1-31-12345-6"}});
  // Saved active with a document, then made inactive, to show that the till never offers an
  // inactive customer even when the document matches exactly.
  std::int64_t gone = save({{"name", "Zoila Vieja"}, {"doc_type", "CEDULA"}, {"doc_number", "402-0000000-1"}});
  save({{"id", gone}, {"name", "Zoila Vieja"}, {"doc_type", "CEDULA"}, {"doc_number", "402-0000000-1"},
        {"is_active", false}});
  // The till search needs only view and create, so it runs as the cashier with the narrow role.
  login(cashier, kSellsOnly);

  struct Case {
    const char* q;
    std::vector<std::string> names;
  };
  // Queries are compared as digits whatever the grouping. "001-12345678" has the digits
  // 00112345678. "131-12345-6" has the digits 131123456, the stored RNC. "1234567" is part of the
  // digits.
  for (const auto& c : std::vector<Case>{
           {"Cliente 0600", {"Cliente 0600"}},
           {"zoila", {"Zoila Mora"}},
           {"001-1234567-8", {"Zoila Mora"}},
           {"001 1234567 8", {"Zoila Mora"}},
           {"00112345678", {"Zoila Mora"}},
           {"1234567", {"Zoila Mora"}},
           {"131-12345-6", {"Ferretería Núñez"}},
           {"ferreteria nunez", {"Ferretería Núñez"}},
           {"402-0000000-1", {}},      // inactive
           {"001-12345678", {"Zoila Mora"}},
           {"   ", {}},
       }) {
    // pos_customers answers a plain array of customers, not a page.
    EXPECT_EQ(names_of(call_ok("pos_customers", {{"q", c.q}})), c.names) << c.q;
  }
  // The stranger of the other business carries the same document as Zoila's digits.
  EXPECT_EQ(names_of(call_ok("pos_customers", {{"q", "00112345678"}})), std::vector<std::string>{"Zoila Mora"});
  // "cliente 05" matches Cliente 0500 to 0599, 100 customers. The answer holds only 8, the first
  // by name.
  auto many = call_ok("pos_customers", {{"q", "cliente 05"}});
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(many[0]["name"], "Cliente 0500");
  EXPECT_EQ(many[7]["name"], "Cliente 0507");
  // The document comes back as its stored digits, along with the customer's balance.
  auto zoila = call_ok("pos_customers", {{"q", "Zoila"}})[0];
  EXPECT_EQ(zoila["doc_number"], "00112345678");
  EXPECT_EQ(zoila["balance"], 0);
}

// ---- credit and the card -----------------------------------------------------------

TEST_F(CustomersTest, CreditBeyondTheLimitIsSoldAndOnlyShown) {
  // Limit of 500.00. The two sales below total 620.00, and both still go through.
  std::int64_t id = customer("Rosa Lima", 50000);
  sell(id, 42000);
  sell(id, 20000);  // 620.00 owed on a limit of 500.00: nothing refuses it
  auto card = call_ok("customer_get", {{"id", id}});
  EXPECT_EQ(card["customer"]["credit_limit"], 50000);
  EXPECT_EQ(card["customer"]["balance"], 62000);
  // The receivables row shows the whole 620.00, over the limit.
  EXPECT_EQ(call_ok("receivables")["rows"][0]["due_total"], 62000);
}

TEST_F(CustomersTest, CardListsSalesPendingPaymentsAndWhatTheUserMayDo) {
  std::int64_t id = customer("Luis Mena");
  // The ages of 3, 2 and 1 days, plus the cashier's sale made now, fix the newest-first order
  // checked below.
  std::int64_t voided = sell(id, 10000);
  std::int64_t cash = sell(id, 5000, "CASH");
  std::int64_t open = sell(id, 30000);
  age(voided, 3);
  age(cash, 2);
  age(open, 1);
  // The voided sale stays on the card's list, but it is not pending and does not count as a sale.
  call_ok("sale_void", {{"id", voided}, {"reason", "Error"}});
  // The cashier's sale is the one the cashier's own view of the card shows further down.
  login(cashier, kSellsOnly);
  std::int64_t by_cashier = sell(id, 7000, "CASH");
  login(manager, kManager);

  auto card = call_ok("customer_get", {{"id", id}});
  std::vector<std::string> keys;
  // The card's sections are checked in the order the answer lists them.
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"customer", "sales", "pending", "payments", "methods", "last_purchase",
                                            "can_take_payment", "can_delete"}));
  std::vector<std::int64_t> sales;
  for (const auto& s : card["sales"]) sales.push_back(s["id"]);
  // Newest first, the voided sale included.
  EXPECT_EQ(sales, (std::vector<std::int64_t>{by_cashier, open, cash, voided}));
  // Only the open credit sale. The voided credit sale owes nothing and the cash sales were paid in
  // full.
  ASSERT_EQ(card["pending"].size(), 1u);
  EXPECT_EQ(card["pending"][0]["id"], open);
  EXPECT_EQ(card["pending"][0]["due_total"], 30000);
  EXPECT_EQ(card["pending"][0]["age_days"], 1);
  // One payment for each cash sale; a credit line is not counted as a payment.
  EXPECT_EQ(card["payments"].size(), 2u);  // the two cash sales; credit is no payment
  EXPECT_EQ(card["methods"].size(), 2u);
  // 3 of the 4 sales; the voided one is not counted.
  EXPECT_EQ(card["customer"]["sales_count"], 3);
  // can_delete is false because the customer has sales, as DeleteRefusesACustomerWithAnySale
  // shows.
  EXPECT_EQ(card["can_take_payment"], true);
  EXPECT_EQ(card["can_delete"], false);

  // A user who may only sell sees the sales and payments they handled, and
  // still the whole debt.
  login(cashier, kSellsOnly);
  // The cashier's view is narrowed to what the cashier handled, but pending still lists the whole
  // debt.
  card = call_ok("customer_get", {{"id", id}});
  ASSERT_EQ(card["sales"].size(), 1u);
  EXPECT_EQ(card["sales"][0]["id"], by_cashier);
  ASSERT_EQ(card["payments"].size(), 1u);
  EXPECT_EQ(card["payments"][0]["sale_id"], by_cashier);
  EXPECT_EQ(card["pending"].size(), 1u);
  EXPECT_EQ(card["can_delete"], false);
  // The permission check answers first; the cashier never reaches the refusal over existing sales.
  EXPECT_EQ(call_refused("customer_delete", {{"id", id}}), "Sin permiso");
}

// Numbers run per store: a customer who buys in two stores has two sales
// numbered 1, and every sale, open sale and payment of the card names its
// store.
TEST_F(CustomersTest, CardNamesTheStoreOfEachSale) {
  std::int64_t id = customer("Ana Dos Tiendas");
  std::int64_t paid_main = sell(id, 5000, "CASH");
  std::int64_t owed_main = sell(id, 3000);
  // A second store, inserted directly into the same business.
  auto branch = admin.id("INSERT INTO core.stores (organization_id, name, code) VALUES ($1, 'Norte', 'NORTE') "
                         "RETURNING id",
                         org);
  // Signs in at the new store, so the next two sales belong to it.
  test::sign_in({.user = manager, .org = org, .store = branch, .permissions = kManager});
  std::int64_t paid_branch = sell(id, 4000, "CASH");
  std::int64_t owed_branch = sell(id, 2000);
  // Distinct ages give a fixed order: main paid, main owed, branch paid, branch owed, from oldest
  // to newest.
  age(paid_main, 4);
  age(owed_main, 3);
  age(paid_branch, 2);
  age(owed_branch, 1);

  auto card = call_ok("customer_get", {{"id", id}});
  // Pairs each row's id, under the given key, with its store name, for one section of the card.
  auto stores_of = [&](const char* list, const char* key) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& row : card[list])
      out.emplace_back(row[key].get<std::int64_t>(), row["store_name"].get<std::string>());
    return out;
  };
  using Named = std::vector<std::pair<std::int64_t, std::string>>;
  // Sales are listed newest first.
  EXPECT_EQ(stores_of("sales", "id"), (Named{{owed_branch, "Norte"},
                                             {paid_branch, "Norte"},
                                             {owed_main, "Principal"},
                                             {paid_main, "Principal"}}));
  // Pending sales are listed oldest first, the order payments settle them.
  EXPECT_EQ(stores_of("pending", "id"), (Named{{owed_main, "Principal"}, {owed_branch, "Norte"}}));
  // Payments are listed newest first.
  EXPECT_EQ(stores_of("payments", "sale_id"), (Named{{paid_branch, "Norte"}, {paid_main, "Principal"}}));
  // Index 0 and index 2 are each the second sale of its own store, so equal numbers show that
  // numbering runs per store.
  EXPECT_EQ(card["sales"][0]["number"], card["sales"][2]["number"]);
}

// ---- payments -------------------------------------------------------------------------

TEST_F(CustomersTest, PaymentSpreadsOldestFirstAndTheBalanceFollowsTheDueTotals) {
  std::int64_t id = customer("Marta Cruz");
  // 500.00 older and 300.00 newer, a balance of 800.00.
  std::int64_t older = sell(id, 50000);
  std::int64_t newer = sell(id, 30000);
  age(older, 5);
  age(newer, 2);
  // The built-in cashier role, which may take payments.
  login(cashier, test::role_permissions("cashier"));

  struct Refused {
    json args;
    std::string text;
  };
  // Refused: a zero amount; more than the 800.00 owed; credit as the kind, even with spaces and
  // lower case; an unknown kind; and a customer who owes nothing in this business.
  for (const auto& c : std::vector<Refused>{
           {{{"id", id}, {"amount", 0}, {"kind", "CASH"}, {"label", "Efectivo"}}, "El monto del abono no es válido."},
           {{{"id", id}, {"amount", 90000}, {"kind", "CASH"}, {"label", "Efectivo"}},
            "El abono no puede ser mayor que el saldo pendiente (RD$ 800.00)."},
           {{{"id", id}, {"amount", 1000}, {"kind", " credit "}, {"label", "Crédito"}},
            "Un abono no puede registrarse como crédito. Elige otra forma de pago."},
           {{{"id", id}, {"amount", 1000}, {"kind", "bitcoin"}, {"label", "Cripto"}},
            "El valor seleccionado no es válido."},
           {{{"id", stranger}, {"amount", 1000}, {"kind", "CASH"}, {"label", "Efectivo"}},
            "Este cliente no tiene saldo pendiente."},
       })
    EXPECT_EQ(call_refused("customer_payment", c.args), c.text) << c.args.dump();
  // None of the refused payments wrote a payment row; the only rows are the credit lines of the
  // two sales.
  EXPECT_EQ(number("SELECT count(*) FROM pos.payments WHERE sale_id IN (SELECT id FROM pos.sales "
                   "WHERE customer_id = $1) AND kind <> 'CREDIT'",
                   id),
            0);
  EXPECT_EQ(balance(id), 80000);

  // The kind "cash" in lower case is accepted. 700.00 clears the older 500.00 and puts 200.00 on
  // the newer, leaving 100.00.
  auto paid = call_ok("customer_payment",
                      {{"id", id}, {"amount", 70000}, {"kind", "cash"}, {"label", "Efectivo"}, {"reference", nullptr}});
  EXPECT_EQ(paid["allocated"], 70000);
  EXPECT_EQ(paid["sales"], json::array({{{"id", older}, {"number", number("SELECT number FROM pos.sales WHERE id = $1",
                                                                           older)},
                                         {"amount", 50000}},
                                        {{"id", newer}, {"number", number("SELECT number FROM pos.sales WHERE id = $1",
                                                                           newer)},
                                         {"amount", 20000}}}));
  EXPECT_EQ(paid["message"], "Abono de RD$ 700.00 aplicado a 2 venta(s).");
  EXPECT_EQ(balance(id), 10000);
  EXPECT_EQ(balance(id), due_sum(id));
  // One event per sale the payment touched: one settled in full and one in part.
  EXPECT_EQ(audits("sale.settled"), 2);
  EXPECT_EQ(audits("customer.payment_received"), 1);

  // The last 100.00 by card clears the newer sale.
  call_ok("customer_payment", {{"id", id}, {"amount", 10000}, {"kind", "CARD"}, {"label", "Tarjeta"},
                               {"reference", "AUT-1"}});
  EXPECT_EQ(balance(id), 0);
  EXPECT_EQ(due_sum(id), 0);
  // A customer who owes nothing drops out of receivables.
  EXPECT_TRUE(call_ok("receivables")["rows"].empty());
  auto card = call_ok("customer_get", {{"id", id}});
  EXPECT_TRUE(card["pending"].empty());
  // The newest payment comes first, with its reference and the name of the user who took it.
  EXPECT_EQ(card["payments"][0]["reference"], "AUT-1");
  EXPECT_EQ(card["payments"][0]["user_name"], "Cajera");
}

// ---- receivables ----------------------------------------------------------------------

TEST_F(CustomersTest, ReceivablesSortsEachCustomerByTheAgeOfTheOldestOpenSale) {
  // With no debt, the answer still carries every figure, each at 0.
  EXPECT_EQ(call_ok("receivables"),
            json({{"rows", json::array()}, {"current", 0}, {"d30", 0}, {"d60", 0}, {"d90", 0}, {"total", 0}}));

  struct Debtor {
    const char* name;
    int days;
    std::int64_t due;
  };
  // Four customers, each with one open sale aged into a different bucket, with dues from 10.00 to
  // 80.00.
  std::vector<Debtor> debtors = {{"Diez", 10, 1000}, {"Cuarenta", 40, 2000}, {"Setenta", 70, 4000},
                                 {"Cien", 100, 8000}};
  std::vector<std::int64_t> ids;
  for (const auto& d : debtors) {
    ids.push_back(customer(d.name, 500));
    // Each customer gets a credit limit of 500 cents (5.00), shown on the row but not enforced.
    age(sell(ids.back(), d.due), d.days);
  }
  // Cien also owes a sale of two days ago: the whole of it goes with the oldest.
  age(sell(ids.back(), 50000), 2);
  // A voided sale and a paid one never count.
  std::int64_t voided = sell(ids[0], 3000);
  // Aged 200 days, which would put the sale in the oldest bucket; the void is what keeps it out.
  age(voided, 200);
  call_ok("sale_void", {{"id", voided}, {"reason", "Error"}});
  sell(ids[0], 3000, "CASH");

  auto r = call_ok("receivables");
  // Customers are ordered by their oldest open sale, oldest first.
  EXPECT_EQ(names_of(r["rows"]), (std::vector<std::string>{"Cien", "Setenta", "Cuarenta", "Diez"}));
  EXPECT_EQ(r["current"], 1000);
  EXPECT_EQ(r["d30"], 2000);
  EXPECT_EQ(r["d60"], 4000);
  // Cien owes 8000 plus 50000. Both are counted in d90 with his oldest sale, even though the newer
  // one is two days old.
  EXPECT_EQ(r["d90"], 58000);
  EXPECT_EQ(r["total"], 65000);
  // The list in parts, as the screen reads it: the first rows, the whole
  // list's figures alone (they come with the first rows only when those are
  // the whole list), then the rest after the last row read.
  auto head = call_ok("receivables", {{"first", 2}});
  EXPECT_EQ(names_of(head["rows"]), (std::vector<std::string>{"Cien", "Setenta"}));
  EXPECT_EQ(head["rows"][0], r["rows"][0]);
  EXPECT_EQ(head["more"], true);
  EXPECT_FALSE(head.contains("total"));
  // first = 0 gives the figures alone, with no rows.
  auto figures = call_ok("receivables", {{"first", 0}});
  // Four rows are the whole list, so the figures come with them and "more" is false.
  auto whole_head = call_ok("receivables", {{"first", 4}});
  EXPECT_EQ(whole_head["rows"], r["rows"]);
  EXPECT_EQ(whole_head["more"], false);
  for (const auto& answer : {figures, whole_head}) {
    EXPECT_EQ(answer["count"], 4);
    for (const char* figure : {"current", "d30", "d60", "d90", "total"})
      EXPECT_EQ(answer[figure], r[figure]) << figure;
  }
  EXPECT_TRUE(figures["rows"].empty());
  // The next page starts after the last row read, identified by its oldest_at and its id.
  auto rest = call_ok("receivables", {{"first", 2}, {"afterAt", head["rows"][1]["oldest_at"]},
                                      {"afterId", head["rows"][1]["id"]}});
  EXPECT_EQ(names_of(rest["rows"]), (std::vector<std::string>{"Cuarenta", "Diez"}));
  EXPECT_EQ(rest["more"], false);
  EXPECT_FALSE(rest.contains("total"));
  EXPECT_EQ(rest["rows"][1], r["rows"][3]);

  // Cien's row counts both open sales and takes its age from the older one.
  auto cien = r["rows"][0];
  EXPECT_EQ(cien["open_sales"], 2);
  EXPECT_EQ(cien["oldest_days"], 100);
  EXPECT_EQ(cien["balance"], 58000);
  EXPECT_EQ(cien["credit_limit"], 500);

  // The bucket edges, one customer moved in time.
  std::int64_t only =
      number("SELECT id FROM pos.sales WHERE customer_id = $1 AND status = 'COMPLETED' AND due_total > 0", ids[0]);
  // The figures without Diez's 1000; the expected bucket gains exactly that.
  json without = {{"current", 0}, {"d30", 2000}, {"d60", 4000}, {"d90", 58000}};
  // Each edge is inclusive at the top: up to 30 days (and the future) is current; 31–60 is d30;
  // 61–90 is d60; 91 and over is d90.
  for (auto [days, bucket] : std::vector<std::pair<int, const char*>>{
           {-1, "current"}, {30, "current"}, {31, "d30"}, {60, "d30"}, {61, "d60"}, {90, "d60"}, {91, "d90"}}) {
    age(only, days);
    auto moved = call_ok("receivables");
    EXPECT_EQ(moved[bucket], without[bucket].get<std::int64_t>() + 1000) << days;
    EXPECT_EQ(moved["total"], 65000) << days;
  }
}

// ---- deleting -------------------------------------------------------------------------

TEST_F(CustomersTest, DeleteRefusesACustomerWithAnySale) {
  std::int64_t owing = customer("Debe");
  sell(owing, 5000);
  std::int64_t voided_only = customer("Anulado");
  call_ok("sale_void", {{"id", sell(voided_only, 5000)}, {"reason", "Error"}});
  std::int64_t clean = customer("Nuevo");

  for (std::int64_t id : {owing, voided_only}) {
    EXPECT_EQ(call_ok("customer_get", {{"id", id}})["can_delete"], false);
    EXPECT_EQ(call_refused("customer_delete", {{"id", id}}),
              "No se puede eliminar un cliente con ventas. Desactívalo en su lugar.");
  }
  // The only sale is voided, so the count is 0, yet the delete above was refused: any sale, voided
  // or not, blocks it.
  EXPECT_EQ(call_ok("customer_get", {{"id", voided_only}})["customer"]["sales_count"], 0);
  EXPECT_EQ(call_ok("customer_get", {{"id", clean}})["can_delete"], true);
  // A successful delete answers null and removes the row.
  EXPECT_TRUE(call_ok("customer_delete", {{"id", clean}}).is_null());
  EXPECT_EQ(number("SELECT count(*) FROM pos.customers WHERE id = $1", clean), 0);
  EXPECT_EQ(audits("customer.deleted"), 1);
}

// A credit sale being written while the customer is deleted: the delete
// waits for it and then refuses, so no debt is left owed by nobody.
TEST_F(CustomersTest, DeleteWaitsForACreditSaleInFlight) {
  std::int64_t id = customer("Al Vuelo");
  // A pooled connection opened outside the dispatcher, for this business and the manager, so the
  // sale's transaction can be held open.
  auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext{org, manager, false});
  ASSERT_TRUE(conn) << conn.error().full_text();
  pqxx::work tx(conn->get());
  CommitInput input;
  CartLine cheese;
  cheese.product_id = product;
  // 100 units at 1.00 each is 100.00, matching the 10000-cent credit payment.
  cheese.milli_qty = 100000;  // 100 × 1.00
  input.lines.push_back(cheese);
  PaymentIn credit;
  credit.kind = "CREDIT";
  credit.label = "Crédito";
  credit.amount = 10000;
  input.payments.push_back(credit);
  input.customer_id = id;
  // The sale is written inside `tx` but not committed, so its locks are still held.
  ASSERT_TRUE(checkout_tx(tx, input, SaleActor{"es", org, store, manager}));

  // Sent without waiting; the answer is read with get() after the commit.
  auto deleting = test::send_command("customer_delete", {{"id", id}});
  // Commit only once the delete waits on the sale's locks.
  ASSERT_TRUE(test::wait_until("the delete to wait on the sale's locks", [&] {
    // Polls for any session in the cluster waiting on a lock. Committing before the delete waits
    // would let it run first and succeed.
    return admin.id("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") > 0;
  }));
  // Releases the locks; the delete then sees the committed sale and refuses.
  tx.commit();
  auto outcome = deleting.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "No se puede eliminar un cliente con ventas. Desactívalo en su lugar.");
  // The 100.00 debt still belongs to an existing customer.
  EXPECT_EQ(balance(id), 10000);
}

}  // namespace
