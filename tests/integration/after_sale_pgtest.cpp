// After the sale: receipt data, voids, settlements and customer payments, and
// what the sale screen reads (search, scan, start-up data). Sales are made
// through pos_checkout as the sale screen makes them; every command goes
// through the dispatcher as the restricted application login.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "money/money.hpp"
#include "services/settlement.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TestCluster;

namespace {

// The owner signs in with all of these; cashier logins lacking the cost and void permissions get
// cost_total and void_cash as null in SaleDetail.
const std::vector<std::string> kOwnerPermissions = {
    "org.sales.create", "org.sales.view", "org.sales.void", "org.sales.discount", "org.cash.manage",
    "org.products.cost.view"};

// One shop: two stores, an owner and two cashiers, products, payment
// methods, customers; and a second business that must stay out of sight.
struct Shop {
  // Writes setup rows and reads results straight from the tables, around the commands under test.
  test::AdminDb db;
  // Ids of the rows the constructor inserts; zero only until it has run.
  std::int64_t org = 0, store = 0, store2 = 0, other_org = 0, other_store = 0;
  std::int64_t owner = 0, cashier = 0, cashier2 = 0, other_user = 0;
  std::int64_t cafe = 0, arroz = 0, aceite = 0, jugo = 0, inactive = 0, other_product = 0;
  std::int64_t bebidas = 0, granos = 0;
  std::int64_t juan = 0, maria = 0;
  // Stored on the business and also passed into every sign-in; PosBootstrap reassigns it before
  // signing in again to change what the session carries.
  json settings = json{{"tax_name", "ITBIS"}, {"receipt_footer", "¡Gracias por su compra!"}};

  // Data is reset first so every test starts from the same rows; all setup goes into one
  // transaction committed before the owner signs in.
  Shop() {
    TestCluster::shared().reset_data();
    pqxx::work tx(db.connection());
    org = business(tx, "Colmado La Esquina", "colmado", settings);
    store = test::insert_store(tx, {.org = org,
                                    .name = "Principal",
                                    .code = "PRIN",
                                    .address = "Calle 1, Santo Domingo",
                                    .phone = "809-555-0101",
                                    .is_default = true});
    store2 = test::insert_store(tx, {.org = org, .name = "Sucursal Norte", .code = "NORTE"});
    owner = user(tx, "dueno@colmado.do", "Ana Dueña");
    cashier = user(tx, "caja1@colmado.do", "Pedro Caja");
    cashier2 = user(tx, "caja2@colmado.do", "Luisa Caja");
    bebidas = test::insert_category(tx, {.org = org, .name = "Bebidas", .color = "#ff0000", .sort = 1});
    granos = test::insert_category(tx, {.org = org, .name = "Granos", .color = "#00ff00", .sort = 2});
    // Every product costs 60.00; café and arroz track stock, aceite tracks stock and sells loose,
    // jugo tracks none.
    cafe = product(tx, org, "Café Santo Domingo", "CAF-001", "7460001000011", "100.00", bebidas, true, false);
    arroz = product(tx, org, "Arroz Selecto", "ARR-5", "7460002000028", "250.00", granos, true, false);
    aceite = product(tx, org, "Aceite de oliva", "ACE-1", "7460003000035", "400.00", std::nullopt, true, true);
    jugo = product(tx, org, "Jugo de china", "JUG-1", "7460004000042", "50.00", bebidas, false, false);
    inactive = product(tx, org, "Cafetera vieja", "CAF-OLD", "7460009000097", "900.00", bebidas, true, false);
    // Made inactive after insertion, so search, scan and bootstrap must skip it although it sits
    // in bebidas.
    tx.exec_params0("UPDATE pos.products SET is_active = false WHERE id = $1", inactive);
    // Quantities are text with three decimals; on_hand reads them back in thousandths, so 10.000
    // is 10000. Aceite and jugo get no stock row at all.
    test::insert_stock(tx, org, store, cafe, "10.000");
    test::insert_stock(tx, org, store, arroz, "5.000");
    test::insert_stock(tx, org, store2, cafe, "40.000");
    // Four methods with the cheque one inactive; only the CARD kind requires a reference.
    // Settlement and bootstrap lists count only active ones.
    for (auto [key, name, kind, sort, active] :
         {std::tuple{"cash", "Efectivo", "CASH", 1, true}, std::tuple{"card", "Tarjeta", "CARD", 2, true},
          std::tuple{"credit", "Crédito", "CREDIT", 3, true}, std::tuple{"check", "Cheque", "OTHER", 4, false}})
      test::insert_payment_method(tx, {.org = org,
                                       .key = key,
                                       .name = name,
                                       .kind = kind,
                                       .sort = sort,
                                       .is_active = active,
                                       .requires_reference = std::string(kind) == "CARD"});
    // juan carries a document, phone and address for the receipt; maria carries only a name, so
    // she has no balance throughout.
    juan = test::insert_customer(tx, {.org = org,
                                      .name = "Juan Pérez",
                                      .doc_type = "CEDULA",
                                      .doc_number = "001-0000001-1",
                                      .phone = "809-555-0202",
                                      .address = "Los Mina"});
    maria = test::insert_customer(tx, {.org = org, .name = "María Gómez"});

    // A second business whose store reuses the code PRIN and whose product has its own barcode,
    // used to show that reads stay within the signed-in business.
    other_org = business(tx, "Otra Tienda", "otra", json::object());
    other_store = test::insert_store(tx, {.org = other_org, .name = "Otra", .code = "PRIN"});
    other_user = user(tx, "otra@tienda.do", "Otro Dueño");
    other_product = product(tx, other_org, "Café de otra tienda", "CAF-002", "7460001000099", "80.00", std::nullopt,
                            true, false);
    tx.commit();
    login(owner, kOwnerPermissions);
  }

  // Both businesses share the same tax id, phone and address; only name, slug and settings differ.
  static std::int64_t business(pqxx::work& tx, const char* name, const char* slug, const json& s) {
    return test::insert_business(tx, {.name = name,
                                      .slug = slug,
                                      .rnc = "131-00000-1",
                                      .phone = "809-555-0100",
                                      .address = "Av. Duarte 10",
                                      .settings = s});
  }
  // Every user gets the same password hash.
  static std::int64_t user(pqxx::work& tx, const char* email, const char* name) {
    return test::insert_user(
        tx, {.email = email, .name = name, .password_hash = test::password_hash_of("clave-de-prueba")});
  }
  // Cost is fixed at 60.00 for every product, which the cost_total check relies on.
  static std::int64_t product(pqxx::work& tx, std::int64_t in_org, const char* name, const char* sku,
                              const char* barcode, const char* price, std::optional<std::int64_t> category, bool track,
                              bool loose) {
    return test::insert_product(tx, {.org = in_org,
                                     .name = name,
                                     .sku = sku,
                                     .barcode = barcode,
                                     .category = category,
                                     .price = price,
                                     .cost = "60.00",
                                     .track_stock = track,
                                     .sells_loose = loose});
  }

  // Zero means default: the main store, or the other business's store when only another business
  // is given. Email, org_name and store_name stay fixed whoever signs in; settings are the current
  // value of the field.
  void login(std::int64_t user_id, std::vector<std::string> permissions, std::int64_t in_store = 0,
             std::int64_t in_org = 0) {
    test::sign_in({.user = user_id,
                   .org = in_org ? in_org : org,
                   .store = in_store ? in_store : (in_org ? other_store : store),
                   .permissions = std::move(permissions),
                   .email = "usuario@colmado.do",
                   .org_name = "Colmado La Esquina",
                   .store_name = "Principal",
                   .settings = settings});
  }

  // A sale as the sale screen sends it; answers its SaleRecord.
  json sell(json lines, json payments, std::optional<std::int64_t> customer = std::nullopt,
            std::optional<std::string> ncf_type = std::nullopt) {
    // An absent customer or fiscal type is sent as JSON null rather than left out.
    json input = {{"lines", std::move(lines)}, {"payments", std::move(payments)}};
    input["customer_id"] = json_or_null(customer);
    input["ncf_type"] = json_or_null(ncf_type);
    return call_ok("pos_checkout", {{"input", input}});
  }
  // One line paid wholly on credit; amount must match the line total, e.g. 4000 thousandths of
  // arroz at 250.00 gives 100000 cents.
  json credit_sale(std::int64_t customer, std::int64_t product_id, std::int64_t milli_qty, std::int64_t amount) {
    return sell(json::array({{{"product_id", product_id}, {"milli_qty", milli_qty}}}),
                json::array({{{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", amount}}}), customer);
  }

  // The first column of the one row, as text ("<null>" for NULL).
  template <class... A>
  std::string text(const char* sql, const A&... args) {
    // Reads only the first column of the first row.
    auto r = db.exec(sql, args...);
    return r[0][0].is_null() ? "<null>" : r[0][0].template as<std::string>();
  }
  std::int64_t on_hand(std::int64_t in_store, std::int64_t product_id) {
    auto r = db.exec("SELECT quantity FROM inv.stock WHERE store_id = $1 AND product_id = $2", in_store, product_id);
    // A missing stock row counts as zero.
    return r.empty() ? 0 : to_thousandths(r[0][0].c_str());
  }
  std::int64_t balance(std::int64_t customer) {
    // The balance text becomes cents, so 600.00 becomes 60000.
    return to_cents(text("SELECT balance FROM pos.customers WHERE id = $1", customer));
  }
  std::int64_t due(std::int64_t sale) { return to_cents(text("SELECT due_total FROM pos.sales WHERE id = $1", sale)); }
  std::string status(std::int64_t sale) { return text("SELECT status FROM pos.sales WHERE id = $1", sale); }
  // The first column of the single row, as a count.
  std::int64_t count(const char* sql, std::int64_t id) { return db.exec(sql, id)[0][0].as<std::int64_t>(); }
};

// Keys come out in the object's iteration order, so comparisons check order as well as presence.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> names_of(const json& products) {
  std::vector<std::string> names;
  // Names keep the order the command answered, so the search cases check sorting too.
  for (const auto& p : products) names.push_back(p["name"].get<std::string>());
  return names;
}

}  // namespace

// ---- receipt data ---------------------------------------------------------------

TEST(SaleDetail, CarriesTheReceiptAndHidesWhatTheUserMayNotSee) {
  Shop shop;
  // An open B02 sequence lets the checkout below take a fiscal number and gives the detail an
  // expiry to show.
  shop.db.exec("INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_end, expires_at) "
               "VALUES ($1, 'B02', 100, '2026-12-31')",
               shop.org);
  // Two café at list price and 1.5 loose aceite at 200.00 (20000 cents) instead of its 400.00,
  // paid with 500.00 cash for juan as type B02.
  auto sale = shop.sell(json::array({{{"product_id", shop.cafe}, {"milli_qty", 2000}},
                                     {{"product_id", shop.aceite}, {"milli_qty", 1500}, {"unit_price", 20000},
                                      {"is_loose", true}}}),
                        json::array({{{"kind", "CASH"}, {"amount", 50000}, {"tendered", 50000}}}), shop.juan, "B02");
  auto detail = call_ok("sale_get", {{"id", sale["id"]}});

  // The full ordered key list: adding, dropping or reordering any sale_get field fails here.
  std::vector<std::string> expected_keys = {
      "id", "uuid", "number", "ncf", "ncf_type", "status", "customer_id", "customer_name", "cashier_name",
      "subtotal", "discount_total", "tax_total", "total", "paid_total", "change_due", "due_total", "sold_at", "note",
      "store_name", "store_address", "store_phone", "customer_doc_type", "customer_doc_number", "customer_phone",
      "customer_address", "ncf_expires_at", "voided_at", "void_reason", "cost_total", "items", "payments",
      "org_name", "org_rnc", "org_phone", "org_address", "tax_name", "receipt_footer", "can_void", "void_cash",
      "can_settle", "methods"};
  EXPECT_EQ(keys_of(detail), expected_keys);
  EXPECT_EQ(detail["ncf_expires_at"], "31/12/2026");  // a date, not shifted by any time zone
  EXPECT_EQ(detail["customer_doc_type"], "CEDULA");
  EXPECT_EQ(detail["store_name"], "Principal");
  EXPECT_EQ(detail["org_name"], "Colmado La Esquina");
  EXPECT_EQ(detail["receipt_footer"], "¡Gracias por su compra!");
  // Cost 60.00 × 2 units, and 1.5 loose servings at 200.00 of a 400.00 container: 30.00 each.
  EXPECT_EQ(detail["cost_total"], 6000 * 2 + 4500);
  // Voiding it would hand back the 500.00 handed over less the change, which
  // no open drawer would record.
  std::int64_t back = 50000 - detail["change_due"].get<std::int64_t>();
  EXPECT_EQ(detail["void_cash"], (json{{"cash_returned", back}, {"cash_unrecorded", back}}));
  EXPECT_TRUE(detail["voided_at"].is_null());
  ASSERT_EQ(detail["items"].size(), 2u);
  // Quantities drop trailing zeros, 2000 thousandths as "2" and 1500 as "1.5"; the loose line
  // keeps its 400.00 list price beside the charged 200.00.
  EXPECT_EQ(detail["items"][0]["quantity"], "2");
  EXPECT_EQ(detail["items"][1]["milli_qty"], 1500);
  EXPECT_EQ(detail["items"][1]["quantity"], "1.5");
  EXPECT_EQ(detail["items"][1]["list_price"], 40000);
  EXPECT_EQ(detail["items"][1]["unit_price"], 20000);
  // Dumped as "18.0", so the rate travels as a floating number, not an integer.
  EXPECT_EQ(detail["items"][0]["tax_rate"].dump(), "18.0");
  ASSERT_EQ(detail["payments"].size(), 1u);
  EXPECT_EQ(keys_of(detail["payments"][0]),
            (std::vector<std::string>{"id", "kind", "label", "amount", "tendered", "reference", "received_at"}));
  // Settlements may use the active methods but credit; keys of generic objects ascend.
  ASSERT_EQ(detail["methods"].size(), 2u);
  EXPECT_EQ(detail["methods"][0]["name"], "Efectivo");
  EXPECT_EQ(detail["methods"][1]["name"], "Tarjeta");
  EXPECT_EQ(keys_of(detail["methods"][0]), (std::vector<std::string>{"id", "kind", "name", "requires_reference"}));

  // A user whose custom role may only sell: own sales only, no cost, may
  // settle but not void.
  shop.login(shop.cashier, {"org.sales.create"});
  // With no milli_qty the line is one unit: one jugo at 50.00, paid as 5000.
  auto own = shop.sell(json::array({{{"product_id", shop.jugo}}}), json::array({{{"kind", "CASH"}, {"amount", 5000}}}));
  auto mine = call_ok("sale_get", {{"id", own["id"]}});
  EXPECT_TRUE(mine["cost_total"].is_null());
  EXPECT_EQ(mine["can_void"], false);
  EXPECT_TRUE(mine["void_cash"].is_null());
  EXPECT_EQ(mine["can_settle"], true);
  EXPECT_TRUE(mine["customer_id"].is_null());
  EXPECT_TRUE(mine["customer_doc_type"].is_null());
  EXPECT_TRUE(mine["ncf_expires_at"].is_null());
  // The owner's sale is refused for permission, while an id that does not exist says the sale does
  // not exist.
  EXPECT_EQ(call_refused("sale_get", {{"id", sale["id"]}}), "Sin permiso");
  EXPECT_EQ(call_refused("sale_get", {{"id", 987654321}}), "La venta no existe.");

  // Another business never sees this one's sales.
  shop.login(shop.other_user, kOwnerPermissions, 0, shop.other_org);
  // Same answer as a missing id, so the other business cannot learn the sale exists.
  EXPECT_EQ(call_refused("sale_get", {{"id", sale["id"]}}), "La venta no existe.");
}

// ---- voids ------------------------------------------------------------------------

TEST(SaleVoid, PutsBackWhatTheSaleTookAndClearsWhatWasOwed) {
  Shop shop;
  // Café and arroz are taken from stock, the loose aceite and untracked jugo are not.
  json lines = json::array({{{"product_id", shop.cafe}, {"milli_qty", 3000}},
                            {{"product_id", shop.arroz}, {"milli_qty", 1500}},
                            {{"product_id", shop.cafe}, {"milli_qty", 1000}},
                            {{"product_id", shop.aceite}, {"milli_qty", 500}, {"is_loose", true}},
                            {{"product_id", shop.jugo}, {"milli_qty", 2000}}});
  // The quoted total is put on credit so the payment matches the sale exactly.
  auto quoted = call_ok("pos_quote", {{"lines", lines}})["total"].get<std::int64_t>();
  auto sale = shop.sell(lines, json::array({{{"kind", "CREDIT"}, {"amount", quoted}}}), shop.juan);
  std::int64_t id = sale["id"];
  std::int64_t total = sale["total"];
  // Café started at 10.000 and its two lines took 3 and 1, leaving 6000.
  EXPECT_EQ(shop.on_hand(shop.store, shop.cafe), 6000);
  EXPECT_EQ(shop.balance(shop.juan), total);
  // 100.00 paid on account in cash; juan now owes the total less 10000.
  call_ok("sale_settle", {{"id", id}, {"amount", 10000}, {"kind", "CASH"}, {"label", "Efectivo"}});

  // The catalogue changes after the sale: the void still follows what the sale moved.
  shop.db.exec("UPDATE pos.products SET track_stock = NOT track_stock WHERE id IN ($1, $2, $3)", shop.arroz,
               shop.jugo, shop.aceite);

  // The cashier role lacks the void permission.
  shop.login(shop.cashier, test::role_permissions("cashier"));
  EXPECT_EQ(call_refused("sale_void", {{"id", id}, {"reason", "cliente devolvió"}}), "Sin permiso");

  // Voided by a user working in the other store: stock goes back where it was taken.
  shop.login(shop.owner, kOwnerPermissions, shop.store2);
  // A reason of only spaces counts as none; the accepted reason is stored trimmed, as the movement
  // and detail checks show.
  EXPECT_EQ(call_refused("sale_void", {{"id", id}, {"reason", "   "}}), "Motivo de la anulación");
  // The 100.00 received on account in cash is handed back, with no drawer open to record it.
  EXPECT_EQ(call_ok("sale_void", {{"id", id}, {"reason", "  cliente devolvió  "}}),
            (json{{"cash_returned", 10000}, {"cash_unrecorded", 10000}}));

  // Café goes back to the selling store, 6000 to 10000, while store2, where the voiding owner
  // works, keeps its 40000.
  EXPECT_EQ(shop.on_hand(shop.store, shop.cafe), 10000);
  EXPECT_EQ(shop.on_hand(shop.store, shop.arroz), 5000);
  // Jugo and aceite still have no rows although track_stock was flipped for them.
  EXPECT_EQ(shop.on_hand(shop.store, shop.jugo), 0);
  EXPECT_EQ(shop.on_hand(shop.store, shop.aceite), 0);
  EXPECT_EQ(shop.on_hand(shop.store2, shop.cafe), 40000);
  EXPECT_EQ(shop.balance(shop.juan), 0);
  // One VOID movement for each tracked line: two café lines and one arroz line make 3.
  EXPECT_EQ(shop.count("SELECT count(*) FROM inv.movements WHERE reference_type = 'sale_void' AND reference_id = $1 "
                       "AND kind = 'VOID' AND note = 'cliente devolvió'",
                       id),
            3);
  auto detail = call_ok("sale_get", {{"id", id}});
  EXPECT_EQ(detail["status"], "VOIDED");
  EXPECT_EQ(detail["due_total"], 0);
  EXPECT_EQ(detail["paid_total"], 10000);  // what was paid stays shown; credit is no payment
  EXPECT_EQ(detail["void_reason"], "cliente devolvió");
  EXPECT_FALSE(detail["voided_at"].is_null());
  // The credit payment and the cash settlement both stay listed.
  EXPECT_EQ(detail["payments"].size(), 2u);
  EXPECT_EQ(shop.count("SELECT count(*) FROM audit.events WHERE verb = 'sale.voided' AND entity_id = $1::text", id),
            1);

  // Once only; a voided sale cannot be settled either, and nothing more is written.
  // Said with when and by whom.
  const std::string voided = "ya fue anulada el " + detail["voided_at"].get<std::string>() + " por ";
  // The refusal quotes the voided_at text exactly as sale_get returns it.
  EXPECT_NE(call_refused("sale_void", {{"id", id}, {"reason", "otra vez"}}).find(voided), std::string::npos);
  EXPECT_NE(call_refused("sale_settle", {{"id", id}, {"amount", 100}, {"kind", "CASH"}, {"label", ""}}).find(voided),
            std::string::npos);
  EXPECT_EQ(call_refused("sale_void", {{"id", 987654321}, {"reason", "x"}}), "La venta no existe.");
  // The repeated refusals moved no stock and wrote no movements.
  EXPECT_EQ(shop.on_hand(shop.store, shop.cafe), 10000);
  EXPECT_EQ(shop.count("SELECT count(*) FROM inv.movements WHERE reference_type = 'sale_void' AND reference_id = $1",
                       id),
            3);
}

// ---- settlements ---------------------------------------------------------------------

TEST(SaleSettle, PartThenTheRestClosesTheDueTotal) {
  Shop shop;
  // The cashier role may sell on credit and settle.
  shop.login(shop.cashier, test::role_permissions("cashier"));
  auto sale = shop.credit_sale(shop.juan, shop.arroz, 4000, 100000);  // 4 × 250.00
  std::int64_t id = sale["id"];
  ASSERT_EQ(sale["due_total"], 100000);
  ASSERT_EQ(shop.balance(shop.juan), 100000);

  struct Refused {
    json args;
    std::string text;
  };
  // Each refusal leaves the due untouched: zero or negative, one cent over the 1,000.00 owed, a
  // credit kind even padded and lowercase, and a missing sale.
  for (const auto& c : std::vector<Refused>{
           {{{"id", id}, {"amount", 0}, {"kind", "CASH"}, {"label", "Efectivo"}}, "El monto del abono no es válido."},
           {{{"id", id}, {"amount", -500}, {"kind", "CASH"}, {"label", "Efectivo"}}, "El monto del abono no es válido."},
           {{{"id", id}, {"amount", 100001}, {"kind", "CASH"}, {"label", "Efectivo"}},
            "El abono no puede ser mayor que lo que se debe de esta venta: RD$ 1,000.00."},
           {{{"id", id}, {"amount", 1000}, {"kind", " credit "}, {"label", "Crédito"}},
            "Un abono no puede registrarse como crédito. Elige otra forma de pago."},
           {{{"id", 987654321}, {"amount", 1000}, {"kind", "CASH"}, {"label", "Efectivo"}}, "La venta no existe."},
       })
    EXPECT_EQ(call_refused("sale_settle", c.args), c.text) << c.args.dump();
  EXPECT_EQ(shop.due(id), 100000);

  // Kinds are trimmed and matched in any case; 40000 of 100000 leaves 60000 owed, and the customer
  // balance drops by the same amount.
  call_ok("sale_settle", {{"id", id}, {"amount", 40000}, {"kind", " card "}, {"label", "  "}, {"reference", "  "}});
  EXPECT_EQ(shop.due(id), 60000);
  EXPECT_EQ(shop.balance(shop.juan), 60000);
  // A kind with no configured method is still accepted; the label is trimmed while the reference
  // keeps its spaces.
  call_ok("sale_settle", {{"id", id}, {"amount", 60000}, {"kind", "transfer"}, {"label", " Banco Popular "},
                       {"reference", " TR-88 "}});
  EXPECT_EQ(shop.due(id), 0);
  EXPECT_EQ(shop.balance(shop.juan), 0);
  // Once nothing is due the sale becomes COMPLETED and further settlements are refused.
  EXPECT_EQ(shop.status(id), "COMPLETED");
  EXPECT_EQ(call_refused("sale_settle", {{"id", id}, {"amount", 1}, {"kind", "CASH"}, {"label", "Efectivo"}}),
            "Esta venta ya no debe nada: no admite más abonos.");

  auto detail = call_ok("sale_get", {{"id", id}});
  // Settled in full: paid once, never above the total (credit is not paid).
  EXPECT_EQ(detail["paid_total"], 100000);
  EXPECT_EQ(detail["due_total"], 0);
  // The original credit payment plus the two settlements.
  ASSERT_EQ(detail["payments"].size(), 3u);
  // An empty label takes its method's name, as at checkout; a blank reference is none.
  EXPECT_EQ(detail["payments"][1]["kind"], "CARD");
  EXPECT_EQ(detail["payments"][1]["label"], "Tarjeta");
  EXPECT_TRUE(detail["payments"][1]["reference"].is_null());
  EXPECT_TRUE(detail["payments"][1]["tendered"].is_null());
  EXPECT_EQ(detail["payments"][2]["label"], "Banco Popular");
  EXPECT_EQ(detail["payments"][2]["reference"], " TR-88 ");
  // One audit row per settlement, amounts as decimal text in insertion order: 40000 and 60000
  // cents.
  EXPECT_EQ(shop.text("SELECT string_agg(after->>'amount', ',' ORDER BY id) FROM audit.events "
                         "WHERE verb = 'sale.settled' AND entity_id = $1::text",
                         id),
            "400.00,600.00");

  // A kind outside the five is a fault, and nothing of it stays.
  auto odd = call("sale_settle", {{"id", id}, {"amount", 1}, {"kind", "bitcoin"}, {"label", ""}});
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(shop.count("SELECT count(*) FROM pos.payments WHERE sale_id = $1", id), 3);
}

TEST(CustomerPayment, SpreadsOverOpenSalesOldestFirstAndRefusesMoreThanOwed) {
  Shop shop;
  std::int64_t older = shop.credit_sale(shop.juan, shop.arroz, 2000, 50000)["id"];  // due 500.00
  std::int64_t newer = shop.credit_sale(shop.juan, shop.cafe, 3000, 30000)["id"];   // due 300.00
  // A cash sale to juan leaves nothing owed, so the balance is 500.00 plus 300.00.
  shop.sell(json::array({{{"product_id", shop.cafe}}}), json::array({{{"kind", "CASH"}, {"amount", 10000}}}),
            shop.juan);
  // The later id was sold first: time decides, not the id.
  shop.db.exec("UPDATE pos.sales SET sold_at = now() - interval '2 days' WHERE id = $1", newer);
  // Now the sale with the larger id is the older one by sold_at.
  shop.db.exec("UPDATE pos.sales SET sold_at = now() - interval '1 day' WHERE id = $1", older);
  ASSERT_EQ(shop.balance(shop.juan), 80000);

  // The service as the customer card will call it, on a connection of the business.
  auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext{shop.org, shop.owner, false});
  ASSERT_TRUE(conn) << conn.error().full_text();
  SaleActor actor{"es", shop.org, shop.store, shop.owner};
  // Commits only on success; on failure the pqxx::work is destroyed uncommitted and rolled back.
  auto pay = [&](std::int64_t customer, std::int64_t amount, const std::string& kind) {
    pqxx::work tx(conn->get());
    auto result = apply_customer_payment(tx, actor, customer, amount, prepare_payment_fields(kind, "", std::nullopt));
    if (result) tx.commit();
    return result;
  };

  struct Refused {
    std::int64_t customer;
    std::int64_t amount;
    std::string kind;
    std::string text;
  };
  // Each refusal: more than the 800.00 owed, zero, a credit kind, and a customer who owes nothing.
  for (const auto& c : std::vector<Refused>{
           {shop.juan, 90000, "CASH", "El abono no puede ser mayor que el saldo pendiente (RD$ 800.00)."},
           {shop.juan, 0, "CASH", "El monto del abono no es válido."},
           {shop.juan, 1000, "credit", "Un abono no puede registrarse como crédito. Elige otra forma de pago."},
           {shop.maria, 1000, "CASH", "Este cliente no tiene saldo pendiente."},
       }) {
    auto r = pay(c.customer, c.amount, c.kind);
    ASSERT_FALSE(r) << c.amount;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The failed attempts changed nothing.
  EXPECT_EQ(shop.balance(shop.juan), 80000);

  // 70000 in lowercase cash goes first to the sale sold two days ago (30000, fully paid), then
  // 40000 of the 50000 older one, leaving 10000.
  auto allocations = pay(shop.juan, 70000, "cash");
  ASSERT_TRUE(allocations) << allocations.error().full_text();
  ASSERT_EQ(allocations->size(), 2u);
  EXPECT_EQ((*allocations)[0].id, newer);
  EXPECT_EQ((*allocations)[0].amount, 30000);
  EXPECT_EQ((*allocations)[1].id, older);
  EXPECT_EQ((*allocations)[1].amount, 40000);
  EXPECT_EQ(shop.due(newer), 0);
  EXPECT_EQ(shop.due(older), 10000);
  EXPECT_EQ(shop.balance(shop.juan), 10000);
  // One audit event sums the payment: two sales touched and 700.00 in all.
  EXPECT_EQ(shop.text("SELECT after::text FROM audit.events WHERE verb = 'customer.payment_received'"),
            R"({"sales": 2, "amount": "700.00"})");

  // Paying exactly what is left settles the last open sale.
  ASSERT_TRUE(pay(shop.juan, 10000, "CARD"));
  EXPECT_EQ(shop.balance(shop.juan), 0);
  // With the balance at zero even one cent is refused.
  EXPECT_EQ(pay(shop.juan, 1, "CASH").error().message(), "Este cliente no tiene saldo pendiente.");
}

// ---- search and scan -------------------------------------------------------------------

TEST(PosSearch, FindsByNameWithoutAccentsSkuPrefixAndWholeBarcode) {
  Shop shop;
  shop.login(shop.cashier, test::role_permissions("cashier"));
  struct Case {
    json args;
    std::vector<std::string> names;
  };
  // Names ignore accents, case and outer spaces; SKUs match by prefix only, so AF-0 finds nothing;
  // barcodes match only whole. An empty query lists every active product of the business by name,
  // optionally within a category; a null categoryId filters nothing.
  for (const auto& c : std::vector<Case>{
           {{{"q", "cafe"}}, {"Café Santo Domingo"}},
           {{{"q", "  CAFÉ "}}, {"Café Santo Domingo"}},
           {{{"q", "caf-0"}}, {"Café Santo Domingo"}},
           {{{"q", "AF-0"}}, {}},
           {{{"q", "7460002000028"}}, {"Arroz Selecto"}},
           {{{"q", "746000200002"}}, {}},
           {{{"q", ""}}, {"Aceite de oliva", "Arroz Selecto", "Café Santo Domingo", "Jugo de china"}},
           {{{"q", ""}, {"categoryId", shop.bebidas}}, {"Café Santo Domingo", "Jugo de china"}},
           {{{"q", "o"}, {"categoryId", nullptr}}, {"Aceite de oliva", "Arroz Selecto", "Café Santo Domingo",
                                                    "Jugo de china"}},
       })
    EXPECT_EQ(names_of(call_ok("pos_search", c.args)), c.names) << c.args.dump();

  // The exact row shape: price in cents, stock in thousandths, and the category's color.
  auto found = call_ok("pos_search", {{"q", "arroz"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (json{{"id", shop.arroz}, {"name", "Arroz Selecto"}, {"sku", "ARR-5"},
                            {"barcode", "7460002000028"}, {"price", 25000}, {"unit", "UND"},
                            {"track_stock", true}, {"sells_loose", false}, {"category_color", "#00ff00"},
                            {"stock", 5000}}));
  auto loose = call_ok("pos_search", {{"q", "aceite"}});
  // No category gives a null color, and no stock row a stock of 0.
  EXPECT_TRUE(loose[0]["category_color"].is_null());
  EXPECT_EQ(loose[0]["stock"], 0);
}

// A code made of digits still finds a name that holds it, a SKU that starts
// with it and a barcode equal to it; wildcards typed keep working on SKUs.
TEST(PosSearch, DigitCodesAndWildcardsFollowTheSameRule) {
  Shop shop;
  // A product whose name and SKU are digits; db.write answers the new id.
  auto top_up = shop.db.write([&](pqxx::work& tx) {
    return test::insert_product(tx, {.org = shop.org, .name = "Recarga 80912345678", .sku = "74600050",
                                     .price = "100.00", .track_stock = false});
  });
  shop.login(shop.cashier, test::role_permissions("cashier"));
  struct Case {
    std::string q;
    std::vector<std::string> names;
  };
  // A digit run is found inside the name and as a SKU prefix, but 746000500 is longer than the
  // SKU; a typed % or _ still acts as a wildcard on SKUs, and a trailing backslash finds nothing.
  for (const auto& c : std::vector<Case>{
           {"80912345678", {"Recarga 80912345678"}},
           {"0912345", {"Recarga 80912345678"}},
           {"7460005", {"Recarga 80912345678"}},
           {"74600050", {"Recarga 80912345678"}},
           {"746000500", {}},
           {"7460001000011", {"Café Santo Domingo"}},
           {"caf%1", {"Café Santo Domingo"}},
           {"_RR-", {"Arroz Selecto"}},
           {"ace\\", {}},
       })
    EXPECT_EQ(names_of(call_ok("pos_search", {{"q", c.q}})), c.names) << c.q;
  // The match is the inserted row, not another product.
  EXPECT_EQ(call_ok("pos_search", {{"q", "80912345678"}})[0]["id"], top_up);
}

TEST(PosScan, MatchesWholeBarcodeOrSkuInAnyCaseAndAnswersNullOtherwise) {
  Shop shop;
  shop.login(shop.cashier, test::role_permissions("cashier"));
  struct Case {
    std::string code;
    std::optional<std::int64_t> product;
  };
  // Outer spaces are trimmed and SKUs match in any case; partial or unknown barcodes, inactive
  // products, another business's products and blank codes all answer null.
  for (const auto& c : std::vector<Case>{{" 7460001000011 ", shop.cafe},
                                         {"arr-5", shop.arroz},
                                         {"746000100001", std::nullopt},
                                         {"0000000000000", std::nullopt},
                                         {"CAF-OLD", std::nullopt},        // inactive
                                         {"7460001000099", std::nullopt},  // another business's
                                         {"   ", std::nullopt}}) {
    auto answer = call_ok("pos_scan", {{"code", c.code}});
    if (c.product)
      EXPECT_EQ(answer["id"], *c.product) << c.code;
    else
      EXPECT_TRUE(answer.is_null()) << c.code << ": " << answer.dump();
  }
  // A missing key is refused before the command runs.
  EXPECT_EQ(call_refused("pos_scan", json::object()), "command pos_scan missing required key code");
}

// ---- start-up data -------------------------------------------------------------------

TEST(PosBootstrap, LoadsWhatTheSaleScreenNeeds) {
  Shop shop;
  // Remaining seems to be range_end minus next_number plus one: the business-wide B02 at 101 of
  // 100 gives 0, store2's B14 at 1 of 10 gives 10; B01 belongs to the main store.
  shop.db.exec("INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_end, next_number) VALUES "
               "($1, NULL, 'B02', 100, 101), ($1, $2, 'B01', 50, 1), ($1, $3, 'B14', 10, 1)",
               shop.org, shop.store, shop.store2);
  // An open cash session exists only in store2.
  shop.db.exec("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3)", shop.org,
               shop.store2, shop.cashier);
  shop.login(shop.cashier, test::role_permissions("cashier"));
  auto boot = call_ok("pos_bootstrap", json::object());
  EXPECT_EQ(keys_of(boot), (std::vector<std::string>{"categories", "products", "methods", "customers", "ncf_types",
                                                     "cash_open", "can_open_cash", "can_discount", "tax_name"}));
  EXPECT_EQ(boot["categories"][0], (json{{"color", "#ff0000"}, {"id", shop.bebidas}, {"name", "Bebidas"}}));
  // Only the four active products and three active methods of this business.
  EXPECT_EQ(boot["products"].size(), 4u);
  EXPECT_EQ(boot["methods"].size(), 3u);
  EXPECT_EQ(keys_of(boot["methods"][0]),
            (std::vector<std::string>{"id", "name", "kind", "requires_reference", "opens_drawer"}));
  // Customers start with juan, who carries a document number.
  EXPECT_EQ(boot["customers"][0], (json{{"id", shop.juan}, {"name", "Juan Pérez"}, {"doc_number", "001-0000001-1"},
                                        {"balance", 0}, {"tax_id", true}}));
  EXPECT_EQ(boot["ncf_types"], json::array());  // fiscal numbering is off
  EXPECT_EQ(boot["cash_open"], false);          // the open drawer is in the other store
  EXPECT_EQ(boot["can_discount"], false);
  EXPECT_EQ(boot["tax_name"], "ITBIS");

  // Settings change before signing in again, so the new session carries fiscal numbering on and an
  // empty tax name, which stays empty.
  shop.settings = json{{"fiscal_enabled", true}, {"tax_name", ""}};
  shop.login(shop.cashier, test::role_permissions("cashier"), shop.store2);
  boot = call_ok("pos_bootstrap", json::object());
  // Store2 sees the business-wide B02 and its own B14, never the main store's B01.
  EXPECT_EQ(boot["ncf_types"],
            (json::array({{{"credits_buyer", false}, {"ncf_type", "B02"}, {"remaining", 0}},
                          {{"credits_buyer", false}, {"ncf_type", "B14"}, {"remaining", 10}}})));
  EXPECT_EQ(boot["cash_open"], true);
  EXPECT_EQ(boot["tax_name"], "");
}

// ---- concurrency -----------------------------------------------------------------------

// Whichever of a void and a full settlement of one sale comes second sees the
// first one's result: the sale ends voided, nothing owed, the balance zero.
TEST(AfterSaleConcurrency, VoidRacingSettlementEndsConsistent) {
  Shop shop;
  // Six rounds alternate which command goes first; each round begins at zero balance because the
  // previous sale ended voided.
  for (int round = 0; round < 6; ++round) {
    // One café at 100.00 on credit.
    std::int64_t id = shop.credit_sale(shop.juan, shop.cafe, 1000, 10000)["id"];
    ASSERT_EQ(shop.balance(shop.juan), 10000);
    std::future<test::Outcome> voided, settled;
    // Alternate which call is sent first.
    auto send_void = [&] { voided = test::send_command("sale_void", {{"id", id}, {"reason", "carrera"}}); };
    auto send_settle = [&] {
      settled = test::send_command("sale_settle",
                                   {{"id", id}, {"amount", 10000}, {"kind", "CASH"}, {"label", "Efectivo"}});
    };
    if (round % 2) {
      send_void();
      send_settle();
    } else {
      send_settle();
      send_void();
    }
    // Both commands are already in flight; waiting on each future collects the two outcomes.
    auto v = voided.get();
    auto s = settled.get();
    EXPECT_TRUE(v.ok) << v.error;
    std::int64_t payments = shop.count("SELECT count(*) FROM pos.payments WHERE sale_id = $1", id);
    // If the settlement won, the sale holds the credit payment and the settlement; if it lost, it
    // was refused as already voided and only the credit payment remains.
    if (s.ok)
      EXPECT_EQ(payments, 2);
    else {
      EXPECT_NE(s.error.find(" ya fue anulada el "), std::string::npos) << s.error;
      EXPECT_EQ(payments, 1);
    }
    EXPECT_EQ(shop.status(id), "VOIDED");
    EXPECT_EQ(shop.due(id), 0);
    EXPECT_EQ(shop.balance(shop.juan), 0);
    // Each void returns the one café, so stock stays at 10000 every round.
    EXPECT_EQ(shop.on_hand(shop.store, shop.cafe), 10000);
  }
}
