// NCF sequences through the dispatcher against a real cluster, as the fiscal
// screen calls them, with checkout drawing from them: a number is never
// handed out twice, whatever edits come between two sales.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

// Integration tests that drive the fiscal commands ncf_save, ncf_list and ncf_delete, and the
// pos_checkout command that draws numbers from the saved ranges, then check the answers and the
// rows left behind through a separate admin connection. Each test starts from reset data, builds
// one business with build_shop and signs in as its owner. The sequence helper fills in a default
// range, and sell and checkout make a one-line cash sale. Most tests compare refusals with their
// exact text, in the signed-in locale, and count pos.sales, pos.ncf_sequences and audit.events to
// show that a refused call changed nothing.
std::int64_t count(const std::string& sql) { return admin().id(sql); }

// Ids of the rows build_shop creates. other_org and other_sequence belong to a second business, so
// the tests can show that its rows are neither listed nor found nor changed.
struct Shop {
  std::int64_t org = 0, main_store = 0, north_store = 0, user = 0, soda = 0, cash = 0;
  // Buyers: a company with an RNC (what the sales below are sold to), a person
  // with a cédula, one with a passport and one with no document.
  std::int64_t company = 0, person = 0, visitor = 0, nameless = 0;
  std::int64_t other_org = 0, other_sequence = 0;
};

// Inserts every row in one admin write transaction and returns their ids. The second business's
// B01 range 1-10 goes in by plain SQL rather than through ncf_save, so it writes no fiscal audit
// event, and the audit counts in the tests see only their own commands.
Shop build_shop() {
  return admin().write([](pqxx::work& tx) {
    Shop s;
    s.org = test::insert_business(tx, {.name = "Colmado Ana", .slug = "colmado-ana",
                                       .settings = {{"fiscal_enabled", true}}});
    s.main_store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.north_store = test::insert_store(tx, {.org = s.org, .name = "Norte", .code = "NOR"});
    s.user = test::insert_user(tx, {.email = "ana@colmado.do", .name = "Ana Dueña"});
    test::insert_membership(tx, {.org = s.org, .user = s.user, .role = "owner"});
    s.soda = test::insert_product(tx, {.org = s.org, .name = "Refresco", .price = "50.00", .track_stock = false});
    s.cash = test::insert_payment_method(tx, {.org = s.org, .key = "efectivo", .name = "Efectivo", .kind = "CASH"});
    s.company = test::insert_customer(
        tx, {.org = s.org, .name = "Ferretería Núñez", .doc_type = "RNC", .doc_number = "131123456"});
    s.person = test::insert_customer(
        tx, {.org = s.org, .name = "Zoila Mora", .doc_type = "CEDULA", .doc_number = "00112345678"});
    s.visitor = test::insert_customer(
        tx, {.org = s.org, .name = "Anne Visit", .doc_type = "PASSPORT", .doc_number = "X1234567"});
    s.nameless = test::insert_customer(tx, {.org = s.org, .name = "Cliente de paso"});
    s.other_org = test::insert_business(tx, {.name = "Otro", .slug = "otro"});
    s.other_sequence = tx.exec_params1("INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_start, "
                                       "range_end) VALUES ($1, 'B01', 1, 10) RETURNING id",
                                       s.other_org)[0]
                           .as<std::int64_t>();
    return s;
  });
}

// Builds ncf_save arguments. The defaults describe a new shared, active B01 range from 1 to 100
// with alert threshold 50, and each key in fields replaces its default. For example,
// sequence({{"id", 7}, {"range_end", 600}}) edits sequence 7 with end 600 and next_number null,
// which keeps the stored next number.
json sequence(json fields) {
  json input = {{"id", nullptr},          {"ncf_type", "B01"},     {"store_id", nullptr},
                {"range_start", 1},       {"range_end", 100},      {"next_number", nullptr},
                {"expires_at", nullptr},  {"alert_threshold", 50}, {"is_active", true}};
  for (auto& [key, value] : fields.items()) input[key] = value;
  return json{{"input", input}};
}

// Searches the ncf_list answer, so it sees only what the signed-in business may list. It returns
// JSON null when no row has the id, which the tests use to show that a deleted range is gone.
json find_sequence(std::int64_t id) {
  json list = call_ok("ncf_list");
  for (const auto& s : list["sequences"])
    if (s["id"] == id) return s;
  return nullptr;
}

class Fiscal : public ::testing::Test {
 protected:
  // Data must be reset before build_shop inserts, and sign-in comes last because it needs the new
  // shop's ids.
  void SetUp() override {
    TestCluster::shared().reset_data();
    shop = build_shop();
    sign_in_at(shop.main_store);
  }
  void TearDown() override { test::sign_out(); }

  // Grants the fiscal-manage and sales-create permissions. The locale chooses the language of
  // refusal messages; one test switches it to "en".
  void sign_in_at(std::int64_t store, std::string locale = "es") {
    test::sign_in({.user = shop.user,
                   .org = shop.org,
                   .store = store,
                   .permissions = {"org.fiscal.manage", "org.sales.create"},
                   .name = "Ana Dueña",
                   .org_name = "Colmado Ana",
                   .store_name = "Principal",
                   .locale = std::move(locale),
                   .settings = {{"fiscal_enabled", true}}});
  }

  // Sells one soda, paid with a single cash payment of 5000. When no customer is given,
  // customer_id is sent as null.
  test::Outcome checkout(const std::string& type, std::optional<std::int64_t> customer) {
    json input = {{"lines", json::array({json{{"product_id", shop.soda}}})},
                  {"payments", json::array({json{{"kind", "CASH"}, {"amount", 5000}, {"payment_method_id", shop.cash}}})},
                  {"ncf_type", type},
                  {"customer_id", customer ? json(*customer) : json(nullptr)}};
    return call("pos_checkout", json{{"input", input}});
  }

  // Always sells to the company with an RNC, so tax-credit types pass the buyer check. On failure
  // it returns the error text, so a mismatched EXPECT_EQ prints the refusal instead of a number.
  std::string sell(const std::string& type) {
    auto out = checkout(type, shop.company);
    EXPECT_TRUE(out.ok) << out.error;
    return out.ok ? out.value["ncf"].get<std::string>() : out.error;
  }

  Shop shop;
};

TEST_F(Fiscal, RangeIsCreatedListedWithWhatRemainsAndDrawnByCheckout) {
  // The type "  b01 " and the padded date are sent on purpose. The listing below shows them stored
  // trimmed and uppercased, as B01 and 2027-12-31.
  auto id = call_ok("ncf_save", sequence({{"ncf_type", "  b01 "}, {"range_end", 500}, {"expires_at", " 2027-12-31 "},
                                          {"alert_threshold", 20}}))
                .get<std::int64_t>();
  json list = call_ok("ncf_list");
  EXPECT_EQ(list["fiscal_enabled"], true);
  // The type list holds 14 pairs of code and name, with B01 first.
  EXPECT_EQ(list["types"].size(), 14u);
  EXPECT_EQ(list["types"][0], json::array({"B01", "Factura de Crédito Fiscal"}));
  EXPECT_EQ(list["stores"].size(), 2u);
  ASSERT_EQ(list["sequences"].size(), 1u);  // the other business's range stays out
  // remaining is range_end - next_number + 1, so 500 - 1 + 1 = 500 here. After two sales
  // next_number is 3 and remaining is 498.
  EXPECT_EQ(list["sequences"][0],
            json::parse(R"({"id": )" + std::to_string(id) +
                        R"(, "ncf_type": "B01", "store_id": null, "store_name": null, "range_start": 1,
                        "range_end": 500, "next_number": 1, "remaining": 500, "expires_at": "2027-12-31",
                        "alert_threshold": 20, "is_active": true})"));
  // The stored series is the type's first letter.
  EXPECT_EQ(admin().row("SELECT series FROM pos.ncf_sequences WHERE id = $1", id)[0].as<std::string>(), "B");
  // row() reads a single row; at this point the save above is the only event.
  auto audit = admin().row("SELECT verb, entity_type, entity_id, after::text FROM audit.events");
  EXPECT_EQ(audit[0].as<std::string>(), "fiscal.sequence_saved");
  EXPECT_EQ(audit[1].as<std::string>(), "ncf_sequence");
  EXPECT_EQ(audit[2].as<std::string>(), std::to_string(id));
  // The after snapshot holds the next number, the range written as "start-end", and the type.
  EXPECT_EQ(nlohmann::json::parse(audit[3].as<std::string>()),
            nlohmann::json::parse(R"({"next_number": 1, "range": "1-500", "type": "B01"})"));

  EXPECT_EQ(sell("B01"), "B0100000001");
  EXPECT_EQ(sell("B01"), "B0100000002");
  EXPECT_EQ(find_sequence(id)["remaining"], 498);
  // An edit without a next number keeps the stored one.
  call_ok("ncf_save", sequence({{"id", id}, {"range_end", 600}, {"alert_threshold", 5}}));
  // next_number stays 3 although range_end and the threshold changed.
  EXPECT_EQ(find_sequence(id)["next_number"], 3);
  EXPECT_EQ(sell("B01"), "B0100000003");
}

// A receipt that gives tax credit names its buyer by RNC or cédula: without
// one, checkout refuses before any number is drawn and stores nothing; the
// 607 then lists no tax-credit receipt without a document.
TEST_F(Fiscal, TaxCreditReceiptsGoOnlyToABuyerWithAnRncOrACedula) {
  // Default ranges from 1 to 100 for two tax-credit types and one consumer type.
  for (const char* type : {"B01", "E31", "B02"}) call_ok("ncf_save", sequence({{"ncf_type", type}}));
  struct Case {
    const char* buyer;
    std::optional<std::int64_t> customer;
    bool credited;
  };
  const std::vector<Case> cases = {{"no customer", std::nullopt, false},
                                   {"a customer without a document", shop.nameless, false},
                                   {"a customer with a passport", shop.visitor, false},
                                   {"a company with an RNC", shop.company, true},
                                   {"a person with a cédula", shop.person, true}};
  // Packs three counts into one number: sales times 1000000, plus sale.completed events times
  // 1000, plus the sum of next numbers. For example, 2 sales, 2 events and next numbers 3, 2 and 2
  // give 2002007. An unchanged value means a refused checkout stored no sale, wrote no event and
  // advanced no range. This holds while each part stays below 1000, which is true with the few
  // rows here.
  const std::string footprint =
      "SELECT (SELECT count(*) FROM pos.sales) * 1000000 + (SELECT count(*) FROM audit.events WHERE verb = "
      "'sale.completed') * 1000 + (SELECT sum(next_number) FROM pos.ncf_sequences)";
  for (const char* type : {"B01", "E31"}) {
    // Counts only the accepted checkouts of this type, so each expected number follows the last
    // one drawn.
    int drawn = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + " to " + c.buyer);
      auto before = count(footprint);
      auto out = checkout(type, c.customer);
      if (c.credited) {
        ASSERT_TRUE(out.ok) << out.error;
        // E types pad to 10 digits and B types to 8, so the first E31 is E310000000001 and the
        // second B01 is B0100000002.
        EXPECT_EQ(out.value["ncf"], fmt::format("{}{:0{}}", type, ++drawn, type[0] == 'E' ? 10 : 8));
      } else {
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, fmt::format("El comprobante {} da crédito fiscal al comprador: elige un cliente con RNC "
                                         "o cédula.",
                                         type));
        EXPECT_EQ(count(footprint), before);
      }
    }
  }
  // Any buyer takes a consumer receipt, as before.
  EXPECT_TRUE(checkout("B02", std::nullopt).ok);
  EXPECT_TRUE(checkout("B02", shop.nameless).ok);
  // In the cashier's language.
  sign_in_at(shop.main_store, "en");
  EXPECT_EQ(checkout("E31", std::nullopt).error,
            "The E31 receipt gives the buyer tax credit: choose a customer with an RNC or cédula.");
  // Two tax-credit sales per type were accepted, four in all. Both counts equal 4, so every one of
  // them went to an RNC or cédula buyer.
  EXPECT_EQ(count("SELECT count(*) FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id "
                  "WHERE s.ncf_type IN ('B01', 'E31') AND c.doc_type IN ('RNC', 'CEDULA')"),
            4);
  EXPECT_EQ(count("SELECT count(*) FROM pos.sales WHERE ncf_type IN ('B01', 'E31')"), 4);
}

// After two numbers were issued, every edit or new range that would hand out
// one of them again is refused, and checkout goes on with the third.
TEST_F(Fiscal, EditsThatWouldIssueANumberAgainAreRefused) {
  // The default range from 1 to 100; two sales then issue 1 and 2.
  auto used = call_ok("ncf_save", sequence({})).get<std::int64_t>();
  EXPECT_EQ(sell("B01"), "B0100000001");
  EXPECT_EQ(sell("B01"), "B0100000002");
  // The message names 3 because that is the next number after the two already issued.
  const std::string below = "El próximo número no puede ser menor que 3: los anteriores ya se emitieron.";
  const std::string used_text = "Esta secuencia ya emitió comprobantes: su tipo y su número inicial no se pueden cambiar.";
  const std::string overlap =
      "Ese rango incluye números que ya se emitieron o que otra secuencia activa del mismo tipo va a emitir.";
  const std::string duplicate =
      "Ya hay una secuencia activa de ese tipo para esa tienda. — Tipo de comprobante B01";
  struct Case {
    std::string what;
    json fields;
    std::string error;
  };
  // A second shared range of the same type hits the one-active-range-per-store rule even when it
  // is sent inactive. A store range over 1-2 (issued) or over 3-100 (still due from the shared
  // range) hits the overlap rule instead. Another business's id and an id of no sequence get the
  // same "No encontrado".
  std::vector<Case> cases = {
      {"next number back to the start", {{"id", used}, {"next_number", 1}}, below},
      {"next number back by one", {{"id", used}, {"next_number", 2}}, below},
      {"type changed", {{"id", used}, {"ncf_type", "B02"}}, used_text},
      {"start moved", {{"id", used}, {"range_start", 2}, {"next_number", 3}}, used_text},
      {"end below the issued numbers", {{"id", used}, {"range_end", 1}},
       "El próximo número debe estar dentro del rango autorizado."},
      {"second shared range of the type", {{"range_start", 101}, {"range_end", 200}}, duplicate},
      {"second shared range, sent inactive", {{"range_start", 101}, {"range_end", 200}, {"is_active", false}},
       duplicate},
      {"store range over the issued numbers", {{"store_id", shop.north_store}, {"range_end", 50}}, overlap},
      {"store range over the numbers still due", {{"store_id", shop.north_store}, {"range_start", 90}, {"range_end", 150}},
       overlap},
      {"id of another business", {{"id", shop.other_sequence}}, "No encontrado"},
      {"id of no sequence", {{"id", shop.other_sequence + 1000}}, "No encontrado"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_refused("ncf_save", sequence(c.fields)), c.error) << c.what;
  EXPECT_EQ(call_refused("ncf_delete", {{"id", shop.other_sequence}}), "No encontrado");
  // Only the first save wrote a fiscal event; every refused call above left none.
  EXPECT_EQ(count("SELECT count(*) FROM audit.events WHERE verb LIKE 'fiscal.%'"), 1);  // the first save only
  // The refused delete of the other business's range left that range active.
  EXPECT_EQ(admin().row("SELECT is_active FROM pos.ncf_sequences WHERE id = $1", shop.other_sequence)[0].as<bool>(), true);
  EXPECT_EQ(sell("B01"), "B0100000003");

  // Switched off, the used range keeps its issued numbers: a new shared range
  // may start after them, not on them, and the old one cannot come back.
  call_ok("ncf_delete", {{"id", used}});
  EXPECT_EQ(find_sequence(used)["is_active"], false);
  // Start 3 is refused because the switched-off range issued 1 to 3; start 4 is accepted.
  EXPECT_EQ(call_refused("ncf_save", sequence({{"range_start", 3}})), overlap);
  auto next_range = call_ok("ncf_save", sequence({{"range_start", 4}})).get<std::int64_t>();
  // Saving the old range again would make it active beside next_range, the active shared B01, so
  // it is refused as a duplicate.
  EXPECT_EQ(call_refused("ncf_save", sequence({{"id", used}})), duplicate);
  EXPECT_EQ(sell("B01"), "B0100000004");
  EXPECT_EQ(count("SELECT count(DISTINCT ncf) FROM pos.sales"), 4);
  // Drawing 4 moved the new range's next number on to 5.
  EXPECT_EQ(find_sequence(next_range)["next_number"], 5);
}

TEST_F(Fiscal, InputChecks) {
  struct Case {
    json fields;
    std::string error;
  };
  // Start 0 gets the end-versus-start message. B01 numbers fit 8 digits (at most 99999999) and E31
  // numbers fit 10. The next number must lie from range_start to range_end + 1, so 102 on the
  // range 1-100 is out. Dates must be in the form YYYY-MM-DD and must exist. The threshold must
  // fit a signed 32-bit int.
  std::vector<Case> cases = {
      {{{"ncf_type", "X99"}}, "El valor seleccionado no es válido."},
      {{{"range_start", 0}}, "El número final debe ser mayor o igual que el inicial."},
      {{{"range_start", 10}, {"range_end", 9}}, "El número final debe ser mayor o igual que el inicial."},
      {{{"range_end", 100000000}}, "El número final no cabe en un comprobante B01: el mayor posible es 99999999."},
      {{{"ncf_type", "E31"}, {"range_end", 10000000000}},
       "El número final no cabe en un comprobante E31: el mayor posible es 9999999999."},
      {{{"next_number", 102}}, "El próximo número debe estar dentro del rango autorizado."},
      {{{"range_start", 5}, {"next_number", 4}}, "El próximo número debe estar dentro del rango autorizado."},
      {{{"expires_at", "31/12/2027"}}, "Escribe una fecha válida."},
      {{{"expires_at", "2027-02-30"}}, "Escribe una fecha válida."},
      {{{"alert_threshold", 3000000000}}, "No puede ser mayor que 2147483647."},
  };
  for (const auto& c : cases) EXPECT_EQ(call_refused("ncf_save", sequence(c.fields)), c.error) << c.fields.dump();
  // No refused case saved a row; the one row counted was inserted by build_shop.
  EXPECT_EQ(count("SELECT count(*) FROM pos.ncf_sequences"), 1);  // the other business's

  // Accepted edges: e31 becomes E31 with its width; next = end + 1 is used up.
  auto e31 = call_ok("ncf_save", sequence({{"ncf_type", "e31"}, {"range_end", 9999999999}})).get<std::int64_t>();
  EXPECT_EQ(admin().row("SELECT series FROM pos.ncf_sequences WHERE id = $1", e31)[0].as<std::string>(), "E");
  // A next number of end + 1 (101) is accepted and leaves remaining at 0. A threshold of -1 is
  // accepted, and a blank date is stored as null.
  auto done = call_ok("ncf_save", sequence({{"ncf_type", "B02"}, {"next_number", 101}, {"alert_threshold", -1},
                                            {"expires_at", "  "}}))
                  .get<std::int64_t>();
  json listed = find_sequence(done);
  EXPECT_EQ(listed["remaining"], 0);
  EXPECT_EQ(listed["alert_threshold"], -1);
  EXPECT_TRUE(listed["expires_at"].is_null());
}

// A store id that is not one of the business's stores is not found: it never
// turns into a range shared by every store.
TEST_F(Fiscal, AStoreOfAnotherBusinessOrOfNoneIsNotFound) {
  // A store of the other business, plus an id 1000 above it, which the test expects to match
  // nothing.
  auto other_store = admin().id("INSERT INTO core.stores (organization_id, name, code) VALUES ($1, 'X', 'X') RETURNING id",
                                shop.other_org);
  auto own = call_ok("ncf_save", sequence({{"ncf_type", "B02"}, {"store_id", shop.north_store}})).get<std::int64_t>();
  for (auto store : {other_store, other_store + 1000}) {
    EXPECT_EQ(call_refused("ncf_save", sequence({{"ncf_type", "B14"}, {"store_id", store}})), "No encontrado") << store;
    EXPECT_EQ(call_refused("ncf_save", sequence({{"id", own}, {"ncf_type", "B02"}, {"store_id", store}})),
              "No encontrado")
        << store;
  }
  // Neither the new saves nor the edits went through: no B14 row exists, own keeps its store, and
  // only the first save wrote an event.
  EXPECT_EQ(count("SELECT count(*) FROM pos.ncf_sequences WHERE ncf_type = 'B14'"), 0);
  EXPECT_EQ(find_sequence(own)["store_id"], shop.north_store);
  EXPECT_EQ(count("SELECT count(*) FROM audit.events"), 1);
}

// Numbers skipped leave their trace: the event of a save holds the next
// number before and after it.
TEST_F(Fiscal, MovingTheNextNumberForwardIsAuditedWithBothNumbers) {
  auto id = call_ok("ncf_save", sequence({})).get<std::int64_t>();
  EXPECT_EQ(sell("B01"), "B0100000001");
  // Moves the next number from 2 to 50, skipping 2 to 49.
  call_ok("ncf_save", sequence({{"id", id}, {"next_number", 50}}));
  EXPECT_EQ(sell("B01"), "B0100000050");
  auto events = admin().exec("SELECT before::text, after::text FROM audit.events WHERE verb = 'fiscal.sequence_saved' "
                             "ORDER BY id");
  ASSERT_EQ(events.size(), 2u);
  // A new range's event has a null before snapshot; an edit's before snapshot holds only the old
  // next number.
  EXPECT_TRUE(events[0][0].is_null());
  EXPECT_EQ(nlohmann::json::parse(events[1][0].as<std::string>()), nlohmann::json::parse(R"({"next_number": 2})"));
  EXPECT_EQ(nlohmann::json::parse(events[1][1].as<std::string>()),
            nlohmann::json::parse(R"({"next_number": 50, "range": "1-100", "type": "B01"})"));
}

// A store's own range and a shared one of the same type may both be active
// when their numbers differ: checkout in that store draws from its own.
TEST_F(Fiscal, StoreRangeBesideASharedOneAndDeleteRules) {
  // A shared B02 range from 1 to 100, plus a range from 101 to 200 for the north store alone.
  auto shared = call_ok("ncf_save", sequence({{"ncf_type", "B02"}})).get<std::int64_t>();
  auto north = call_ok("ncf_save", sequence({{"ncf_type", "B02"}, {"store_id", shop.north_store}, {"range_start", 101},
                                             {"range_end", 200}}))
                   .get<std::int64_t>();
  EXPECT_EQ(find_sequence(north)["store_name"], "Norte");
  // A second active north range is refused even though its numbers differ from every other range.
  EXPECT_EQ(call_refused("ncf_save", sequence({{"ncf_type", "B02"}, {"store_id", shop.north_store},
                                               {"range_start", 201}, {"range_end", 300}})),
            "Ya hay una secuencia activa de ese tipo para esa tienda. — Tipo de comprobante B02");
  sign_in_at(shop.north_store);
  // The north store draws from its own range and the main store from the shared one.
  EXPECT_EQ(sell("B02"), "B0200000101");
  sign_in_at(shop.main_store);
  EXPECT_EQ(sell("B02"), "B0200000001");

  // Unused: removed. Used: switched off and listed after the active ones.
  auto unused = call_ok("ncf_save", sequence({{"ncf_type", "B14"}})).get<std::int64_t>();
  // A range that issued nothing is removed outright, and the delete answers null.
  EXPECT_TRUE(call_ok("ncf_delete", {{"id", unused}}).is_null());
  EXPECT_TRUE(find_sequence(unused).is_null());
  call_ok("ncf_delete", {{"id", north}});
  json list = call_ok("ncf_list")["sequences"];
  ASSERT_EQ(list.size(), 2u);
  // Active ranges are listed before switched-off ones.
  EXPECT_EQ(list[0]["id"], shared);
  EXPECT_EQ(list[1]["id"], north);
  EXPECT_EQ(list[1]["is_active"], false);
  // Deleting the removed range again finds nothing.
  EXPECT_EQ(call_refused("ncf_delete", {{"id", unused}}), "No encontrado");
  // The two successful deletes each wrote one event; the refused one wrote none.
  EXPECT_EQ(count("SELECT count(*) FROM audit.events WHERE verb = 'fiscal.sequence_deleted'"), 2);
}


// Once a store's own range is used up, the shared range of the type serves
// it; checkouts racing across the switch never get one number twice.
TEST_F(Fiscal, UsedUpStoreRangeFallsBackToTheSharedOne) {
  // The store range from 101 to 110 holds 10 numbers, so 20 concurrent north-store checkouts need
  // 10 more from the shared range.
  call_ok("ncf_save", sequence({{"ncf_type", "B02"}}));
  call_ok("ncf_save", sequence({{"ncf_type", "B02"}, {"store_id", shop.north_store}, {"range_start", 101},
                                {"range_end", 110}}));
  sign_in_at(shop.north_store);
  constexpr int kCheckouts = 20;
  // No customer is sent; B02 does not need a buyer document.
  json input = {{"lines", json::array({json{{"product_id", shop.soda}}})},
                {"payments", json::array({json{{"kind", "CASH"}, {"amount", 5000}, {"payment_method_id", shop.cash}}})},
                {"ncf_type", "B02"}};
  std::vector<std::future<test::Outcome>> pending;
  // All 20 checkouts are sent before any answer is read, so they run concurrently.
  for (int i = 0; i < kCheckouts; ++i) pending.push_back(test::send_command("pos_checkout", json{{"input", input}}));
  std::set<std::string> ncfs;
  for (auto& f : pending) {
    test::Outcome a = f.get();
    ASSERT_TRUE(a.ok) << a.error;
    ncfs.insert(a.value["ncf"].get<std::string>());
  }
  std::set<std::string> expected;
  for (int n = 1; n <= 10; ++n) expected.insert(fmt::format("B02{:08}", n));
  for (int n = 101; n <= 110; ++n) expected.insert(fmt::format("B02{:08}", n));
  // 20 accepted checkouts produce exactly 20 distinct numbers: 1 to 10 and 101 to 110. A repeated
  // number would leave the set smaller than expected.
  EXPECT_EQ(ncfs, expected);
  sign_in_at(shop.main_store);
  // The main store takes the shared range's next number, 11. North, whose own range is used up,
  // then takes 12 from the same shared range.
  EXPECT_EQ(sell("B02"), "B0200000011");
  sign_in_at(shop.north_store);
  EXPECT_EQ(sell("B02"), "B0200000012");
  // Both used up: the type stops with the range message.
  admin().exec("UPDATE pos.ncf_sequences SET next_number = range_end + 1 WHERE ncf_type = 'B02'");
  EXPECT_EQ(call_refused("pos_checkout", json{{"input", input}}),
            "La secuencia de comprobantes B02 se agotó. Registra un nuevo rango autorizado por la DGII.");
  // The refused checkout stored no sale: the 20 concurrent sales plus the 2 single ones.
  EXPECT_EQ(count("SELECT count(*) FROM pos.sales"), kCheckouts + 2);
}

// Calls of one sequence sent together, held at the lock their command takes
// first until all of them wait there: one goes through, the others answer in
// the command's own words, never the internal error.
TEST_F(Fiscal, SavesAndDeletesSentTogetherAnswerInWords) {
  // Each case holds the row lock its command takes first in an admin transaction, sends kCalls
  // calls, and waits until that many sessions show Lock waits in this database. It then commits,
  // so all the calls go on at once. Saves lock the business row; deletes lock the range row.
  // rows_left is 1 B15 row after saves and 0 B14 rows after deletes.
  constexpr int kCalls = 3;
  struct Case {
    const char* what;
    const char* command;
    const char* held;  // the row lock the command takes first
    const char* refusal;
    const char* type;
    std::int64_t rows_left;  // of the type
    const char* verb;        // written once, by the call that went through
  };
  const std::vector<Case> cases = {
      {"saves of one type", "ncf_save", "SELECT 1 FROM core.organizations WHERE id = $1 FOR UPDATE",
       "Ya hay una secuencia activa de ese tipo para esa tienda. — Tipo de comprobante B15", "B15", 1,
       "fiscal.sequence_saved"},
      {"deletes of one unused range", "ncf_delete", "SELECT 1 FROM pos.ncf_sequences WHERE id = $1 FOR UPDATE",
       "No encontrado", "B14", 0, "fiscal.sequence_deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCluster::shared().reset_data();
    shop = build_shop();
    sign_in_at(shop.main_store);
    json args = sequence({{"ncf_type", c.type}});
    std::int64_t locked = shop.org;
    // A delete needs an existing range, so the case saves one first and locks that range's row.
    // This save writes sequence_saved, not the verb checked below.
    if (std::string(c.command) == "ncf_delete") {
      locked = call_ok("ncf_save", sequence({{"ncf_type", c.type}})).get<std::int64_t>();
      args = json{{"id", locked}};
    }
    std::vector<std::future<test::Outcome>> pending;
    {
      pqxx::work hold(admin().connection());
      hold.exec_params(c.held, locked);
      for (int i = 0; i < kCalls; ++i) pending.push_back(test::send_command(c.command, args));
      // Polls on its own connection, because the hold connection is busy inside its open
      // transaction.
      auto watcher = TestCluster::shared().admin();
      bool all_wait = test::wait_until("every call waiting on the held row", [&] {
        pqxx::nontransaction look(*watcher);
        return look.exec1("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                          "datname = current_database()")[0]
                   .as<int>() >= kCalls;
      });
      // Commits before checking all_wait so that waiting calls are released even when the wait
      // timed out. All calls finish before the assert can end the test.
      hold.commit();
      for (auto& p : pending) p.wait();
      ASSERT_TRUE(all_wait) << "the race was not run";
    }
    int through = 0;
    for (auto& p : pending) {
      auto out = p.get();
      if (out.ok) ++through;
      else EXPECT_EQ(out.error, c.refusal);
    }
    EXPECT_EQ(through, 1);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM pos.ncf_sequences WHERE ncf_type = '") + c.type + "'"),
              c.rows_left);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM audit.events WHERE verb = '") + c.verb + "'"), 1);
  }
}

// The change and its audit event commit together: when the event cannot be
// written, the answer is the internal error and nothing changed.
TEST_F(Fiscal, AFailedAuditEventLeavesTheSequencesAsTheyWere) {
  // kept is the range the edit and delete below aim at, while inserts into audit.events are
  // denied.
  auto kept = call_ok("ncf_save", sequence({{"ncf_type", "B14"}})).get<std::int64_t>();
  const std::string app_login = TestCluster::shared().db().user;
  // Takes away the application login's insert right on audit.events, so every fiscal change fails
  // when it writes its event.
  admin().exec("REVOKE INSERT ON audit.events FROM " + app_login);
  // The destructor grants the right back when the test's scope ends, including when an assertion
  // returns early.
  struct Regrant {
    std::string login;
    ~Regrant() { admin().exec("GRANT INSERT ON audit.events TO " + login); }
  } regrant{app_login};
  // Counts only this business's ranges, leaving out the other business's row.
  const std::string rows = "SELECT count(*) FROM pos.ncf_sequences WHERE organization_id = " + std::to_string(shop.org);
  for (auto [command, args] : std::vector<std::pair<const char*, json>>{
           {"ncf_save", sequence({{"ncf_type", "B15"}})},
           {"ncf_save", sequence({{"id", kept}, {"ncf_type", "B14"}, {"range_end", 500}})},
           {"ncf_delete", json{{"id", kept}}}}) {
    SCOPED_TRACE(command + (" " + args.dump()));
    auto refused = call(command, args);
    EXPECT_FALSE(refused.ok);
    // rfind from position 0 checks that the error starts with the internal-error text.
    EXPECT_EQ(refused.error.rfind("Ocurrió un error interno.", 0), 0u) << refused.error;
    // The row count stays at 1 and kept's range_end stays at 100, so neither the new save, the
    // edit nor the delete took effect.
    EXPECT_EQ(count(rows), 1);
    EXPECT_EQ(find_sequence(kept)["range_end"], 100);
  }
}

}  // namespace
