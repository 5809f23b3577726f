// The report engine over one shop whose every figure is worked out by hand
// below: two stores, two cashiers, sales of receipt types B01 and B02 and
// without NCF, a credit sale settled later, a voided sale, and sales on each
// side of local midnight. Sales go through pos_checkout, sale_settle and
// sale_void; only their clock is moved afterwards (to fixed November days).
//
// Prices include 18 % ITBIS: Café 118.00 (base 100, tax 18, cost 60),
// Arroz 59.00 (50 + 9, cost 30), Aceite 354.00 (300 + 54, cost 150, no
// category), Jugo 50.00 (never sold).
//
//   sale  store     cashier  NCF  customer      lines      paid             local time
//   S0    Principal Ana      B02  —             1 Arroz    cash 59          31/10 23:59 (before the period)
//   S1    Principal Ana      B01  Juan (RNC)    2 Café     cash 236         10/11 15:00
//   S2    Principal Ana      B02  —             1 Arroz    card 59          10/11 23:30 (11/11 03:30 UTC)
//   S3    Principal Ana      —    María (CED.)  1 Aceite   credit 354       11/11 00:30 (11/11 04:30 UTC)
//                                                          settled cash 154 20/11 10:00
//   S4    Norte     Pedro    B02  —             1 Café     cash 118         12/11 10:00
//   S5    Principal Ana      B02  —             1 Café     cash 118         12/11 11:00, voided 12:00
//
// Period: custom 2026-11-01 .. 2026-11-30; the session's store is Principal.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include <string>
#include <tuple>
#include <vector>

#include <pqxx/pqxx>

#include "money/money.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/shop_history.hpp"

using namespace kv;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TestCluster;

namespace {

const std::vector<std::string> kOwner = {"org.sales.create", "org.sales.view", "org.sales.void", "org.reports.view",
                                         "org.reports.profit", "org.products.cost.view"};
const std::vector<std::string> kManager = {"org.sales.create", "org.reports.view"};

struct Shop {
  test::AdminDb db;
  std::int64_t org = 0, principal = 0, norte = 0, ana = 0, pedro = 0;
  std::int64_t cafe = 0, arroz = 0, aceite = 0, jugo = 0;
  std::int64_t juan = 0, maria = 0, zoila = 0;
  std::int64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0;
  std::string ncf0, ncf1, ncf2, ncf4;
  json settings = json{{"fiscal_enabled", true}};

  Shop() {
    TestCluster::shared().reset_data();
    pqxx::work tx(db.connection());
    org = test::insert_business(tx, {.name = "Colmado La Esquina", .slug = "colmado", .settings = settings});
    principal = test::insert_store(tx, {.org = org, .name = "Principal", .code = "PRIN", .is_default = true});
    norte = test::insert_store(tx, {.org = org, .name = "Sucursal Norte", .code = "NORTE"});
    ana = test::insert_user(tx, {.email = "ana@colmado.do", .name = "Ana Dueña"});
    pedro = test::insert_user(tx, {.email = "pedro@colmado.do", .name = "Pedro Caja"});
    auto bebidas = test::insert_category(tx, {.org = org, .name = "Bebidas"});
    auto granos = test::insert_category(tx, {.org = org, .name = "Granos"});
    auto product = [&](const char* name, const char* sku, const char* price, const char* cost,
                       std::optional<std::int64_t> category, bool track = true) {
      return test::insert_product(tx, {.org = org, .name = name, .sku = sku, .category = category, .price = price,
                                       .cost = cost, .track_stock = track});
    };
    cafe = product("Café Santo Domingo", "CAF-1", "118.00", "60.00", bebidas);
    arroz = product("Arroz Selecto", "ARR-1", "59.00", "30.00", granos);
    aceite = product("Aceite de oliva", "ACE-1", "354.00", "150.00", std::nullopt);
    jugo = product("Jugo de china", "JUG-1", "50.00", "20.00", bebidas);
    product("Bolsa plástica", "BOL-1", "5.00", "1.00", std::nullopt, false);
    auto old = product("Cafetera vieja", "CAF-OLD", "900.00", "500.00", bebidas);
    tx.exec_params0("UPDATE pos.products SET is_active = false WHERE id = $1", old);
    test::insert_stock(tx, org, principal, cafe, "10");
    test::insert_stock(tx, org, principal, arroz, "5");
    test::insert_stock(tx, org, principal, aceite, "4");
    test::insert_stock(tx, org, norte, cafe, "40");
    juan = test::insert_customer(tx, {.org = org, .name = "Juan Pérez", .doc_type = "RNC", .doc_number = "131000001",
                                      .phone = "809-555-0202"});
    maria = test::insert_customer(
        tx, {.org = org, .name = "María Gómez", .doc_type = "CEDULA", .doc_number = "00112345678"});
    zoila = test::insert_customer(tx, {.org = org, .name = "Zoila Ruiz"});
    tx.exec_params0("INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_end) VALUES "
                    "($1, 'B01', 100), ($1, 'B02', 100)",
                    org);
    tx.commit();

    login(ana, principal, kOwner);
    auto r0 = sell(arroz, 1000, cash(5900), std::nullopt, "B02");
    s0 = r0["id"];
    ncf0 = r0["ncf"];
    auto r1 = sell(cafe, 2000, cash(23600), juan, "B01");
    s1 = r1["id"];
    ncf1 = r1["ncf"];
    auto r2 = sell(arroz, 1000, {{"kind", "CARD"}, {"label", "Tarjeta"}, {"amount", 5900}, {"reference", "1234"}},
                   std::nullopt, "B02");
    s2 = r2["id"];
    ncf2 = r2["ncf"];
    s3 = sell(aceite, 1000, {{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", 35400}}, maria)["id"];
    call_ok("sale_settle", {{"id", s3}, {"amount", 15400}, {"kind", "CASH"}, {"label", "Efectivo"}});
    s5 = sell(cafe, 1000, cash(11800), std::nullopt, "B02")["id"];
    call_ok("sale_void", {{"id", s5}, {"reason", "Error de digitación"}});
    login(pedro, norte, kManager, "Sucursal Norte");
    auto r4 = sell(cafe, 1000, cash(11800), std::nullopt, "B02");
    s4 = r4["id"];
    ncf4 = r4["ncf"];

    at(s0, "2026-11-01 03:59:00+00");
    at(s1, "2026-11-10 19:00:00+00");
    at(s2, "2026-11-11 03:30:00+00");
    at(s3, "2026-11-11 04:30:00+00");
    at(s4, "2026-11-12 14:00:00+00");
    at(s5, "2026-11-12 15:00:00+00");
    db.exec("UPDATE pos.payments SET received_at = '2026-11-20 14:00:00+00' WHERE sale_id = $1 AND kind = 'CASH'",
            s3);
    db.exec("UPDATE inv.movements SET created_at = '2026-11-12 16:00:00+00' "
            "WHERE reference_type = 'sale_void' AND reference_id = $1",
            s5);
    login(ana, principal, kOwner);
  }

  static json cash(std::int64_t amount) { return {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", amount}}; }

  void login(std::int64_t user, std::int64_t store, std::vector<std::string> permissions,
             std::string store_name = "Principal", std::string locale = "es") {
    test::sign_in({.user = user,
                   .org = org,
                   .store = store,
                   .permissions = std::move(permissions),
                   .name = user == ana ? "Ana Dueña" : "Pedro Caja",
                   .org_name = "Colmado La Esquina",
                   .store_name = std::move(store_name),
                   .locale = std::move(locale),
                   .settings = settings});
  }

  json sell(std::int64_t product, std::int64_t milli_qty, json payment, std::optional<std::int64_t> customer = {},
            std::optional<std::string> ncf_type = {}) {
    json input = {{"lines", json::array({{{"product_id", product}, {"milli_qty", milli_qty}}})},
                  {"payments", json::array({std::move(payment)})}};
    input["customer_id"] = json_or_null(customer);
    input["ncf_type"] = json_or_null(ncf_type);
    return call_ok("pos_checkout", {{"input", input}});
  }

  // Moves a sale, its payments at checkout and its stock movements to `when`.
  void at(std::int64_t sale, const char* when) {
    db.exec("UPDATE pos.sales SET sold_at = $2, created_at = $2 WHERE id = $1", sale, when);
    db.exec("UPDATE pos.payments SET received_at = $2 WHERE sale_id = $1", sale, when);
    db.exec("UPDATE inv.movements SET created_at = $2 WHERE reference_type = 'sale' AND reference_id = $1", sale,
            when);
  }
};

json run(const std::string& key, bool all_stores = false) {
  return call_ok("report_run",
                 {{"key", key}, {"preset", "custom"}, {"from", "2026-11-01"}, {"to", "2026-11-30"},
                  {"allStores", all_stores}});
}

// Each row as the list of its values, in column order.
std::vector<std::string> cells(const json& table) {
  std::vector<std::string> out;
  for (const auto& row : table["rows"]) {
    std::string line;
    for (std::size_t i = 0; i < table["columns"].size(); ++i) {
      const json& v = row.at(table["columns"][i]["key"].get<std::string>());
      line += (i ? " | " : "") + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> keys_of(const json& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c["key"]);
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(Reports, SalesReportsOfTheSessionsStore) {
  Shop shop;
  auto sales = run("sales");
  EXPECT_EQ(cells(sales), (Lines{"10/11/2026 | 2 | 29500", "11/11/2026 | 1 | 35400"}));
  EXPECT_EQ(sales["totals"], (json{{"day", "Total"}, {"sales_count", 3}, {"total", 64900}}));
  EXPECT_EQ(sales["meta"], json::parse(R"([["Período","01/11/2026 — 30/11/2026"],["Sucursal","Principal"]])"));
  EXPECT_EQ(sales["from"], "2026-11-01");
  EXPECT_EQ(sales["to"], "2026-11-30");
  EXPECT_EQ(sales["preset"], "custom");
  EXPECT_EQ(sales["truncated"], false);

  // Voided sales stay listed but add nothing to the totals.
  auto detail = run("sales-detail");
  Lines statuses;
  for (const auto& row : detail["rows"]) statuses.push_back(row["status"]);
  EXPECT_EQ(statuses, (Lines{"Anulada", "Completada", "Completada", "Completada"}));
  EXPECT_EQ(detail["rows"][0]["sold_at"], "12/11/2026 11:00");
  EXPECT_EQ(detail["rows"][1]["customer_name"], "María Gómez");
  EXPECT_EQ(detail["rows"][1]["ncf"], "");
  EXPECT_EQ(detail["rows"][2]["customer_name"], "—");
  EXPECT_EQ(detail["rows"][2]["sold_at"], "10/11/2026 23:30");
  EXPECT_EQ(detail["rows"][3]["ncf"], shop.ncf1);
  EXPECT_EQ(detail["rows"][3]["cashier_name"], "Ana Dueña");
  EXPECT_EQ(detail["totals"], (json{{"number", "Total"}, {"subtotal", 55000}, {"tax_total", 9900}, {"total", 64900}}));
  EXPECT_TRUE(detail["landscape"]);
  // It says so, as the payment-methods report says how it counts; one store
  // needs no store column.
  EXPECT_EQ(detail["meta"][2], (json{"Nota", "Las ventas anuladas se listan, pero no se suman en los totales."}));
  for (const auto& column : detail["columns"]) EXPECT_NE(column["key"], "store_name");

  auto products = run("products");
  EXPECT_EQ(cells(products), (Lines{"Aceite de oliva | ACE-1 | 1000 | 35400", "Café Santo Domingo | CAF-1 | 2000 | 23600",
                                    "Arroz Selecto | ARR-1 | 1000 | 5900"}));
  EXPECT_EQ(products["totals"], (json{{"name", "Total"}, {"quantity", 4000}, {"revenue", 64900}}));

  // Profit = line total − tax − cost × quantity; the margin is over the
  // revenue without its tax (300.00 + 200.00 + 50.00).
  auto profit = run("profit");
  EXPECT_EQ(cells(profit), (Lines{"Aceite de oliva | ACE-1 | 1000 | 35400 | 15000 | 50.0",
                                  "Café Santo Domingo | CAF-1 | 2000 | 23600 | 8000 | 40.0",
                                  "Arroz Selecto | ARR-1 | 1000 | 5900 | 2000 | 40.0"}));
  EXPECT_EQ(profit["totals"]["profit"], 25000);
  EXPECT_EQ(profit["totals"]["margin"], 45.5);

  EXPECT_EQ(cells(run("categories")), (Lines{"— | 1000 | 35400", "Bebidas | 2000 | 23600", "Granos | 1000 | 5900"}));
  EXPECT_EQ(run("categories")["totals"], (json{{"name", "Total"}, {"revenue", 64900}}));

  // 649.00 / 3 = 216.333…
  auto cashiers = run("cashiers");
  EXPECT_EQ(cells(cashiers), (Lines{"Ana Dueña | 3 | 21633 | 64900"}));

  // The credit sale: 354.00 on credit, 154.00 settled in cash later. Credit
  // shows the 200.00 still owed; the settlement counts as cash; the whole
  // agrees with the sales total.
  auto methods = run("payment-methods");
  EXPECT_EQ(cells(methods), (Lines{"Efectivo | 2 | 39000", "Crédito | 1 | 20000", "Tarjeta | 1 | 5900"}));
  EXPECT_EQ(methods["totals"]["total"], 64900);
  call_ok("sale_settle", {{"id", shop.s3}, {"amount", 20000}, {"kind", "CASH"}, {"label", "Efectivo"}});
  methods = run("payment-methods");
  EXPECT_EQ(cells(methods), (Lines{"Efectivo | 3 | 59000", "Tarjeta | 1 | 5900"}));
  EXPECT_EQ(methods["totals"]["total"], 64900);
}

TEST(Reports, SalesReportsOfEveryStore) {
  Shop shop;
  auto sales = run("sales", true);
  EXPECT_EQ(cells(sales), (Lines{"10/11/2026 | 2 | 29500", "11/11/2026 | 1 | 35400", "12/11/2026 | 1 | 11800"}));
  EXPECT_EQ(sales["totals"]["total"], 76700);
  EXPECT_EQ(sales["meta"][1], (json{"Sucursal", "Todas las sucursales"}));
  EXPECT_EQ(cells(run("cashiers", true)), (Lines{"Ana Dueña | 3 | 21633 | 64900", "Pedro Caja | 1 | 11800 | 11800"}));
  auto detail = run("sales-detail", true);
  EXPECT_EQ(detail["totals"]["total"], 76700);
  // Numbers run per store: each sale names its store, right after its number.
  EXPECT_EQ(detail["columns"][1]["key"], "store_name");
  std::set<std::string> stores;
  for (const auto& row : detail["rows"]) stores.insert(row["store_name"].get<std::string>());
  EXPECT_EQ(stores, (std::set<std::string>{"Principal", "Sucursal Norte"}));
  EXPECT_EQ(run("payment-methods", true)["totals"]["total"], 76700);
  EXPECT_EQ(run("products", true)["totals"]["revenue"], 76700);
}

TEST(Reports, TaxReportsAgreeWithTheSales) {
  Shop shop;
  auto tax = run("tax");
  EXPECT_EQ(cells(tax), (Lines{"B01 | Factura de Crédito Fiscal | 1 | 20000 | 3600 | 23600",
                               "B02 | Factura de Consumo | 1 | 5000 | 900 | 5900",
                               "SIN NCF | Sin comprobante fiscal | 1 | 30000 | 5400 | 35400"}));
  EXPECT_EQ(tax["totals"],
            (json{{"ncf_type", "Total"}, {"taxable_base", 55000}, {"tax_total", 9900}, {"total", 64900}}));
  EXPECT_EQ(tax["totals"]["tax_total"], run("sales-detail")["totals"]["tax_total"]);
  auto all = run("tax", true);
  EXPECT_EQ(all["rows"][1]["documents"], 2);
  // ITBIS of every completed sale of the period, by hand: 36 + 9 + 54 + 18.
  EXPECT_EQ(all["totals"]["tax_total"], 11700);
  EXPECT_EQ(all["totals"]["total"], run("sales", true)["totals"]["total"]);

  // Exactly the completed sales with NCF of the period, every store, oldest
  // first: not S0 (the day before), not the voided S5, not S3 (no NCF).
  auto fiscal = run("fiscal-607");
  EXPECT_EQ(cells(fiscal), (Lines{"131000001 | 1 | " + shop.ncf1 + " | 10/11/2026 | 20000 | 3600 | 23600",
                                  " | 3 | " + shop.ncf2 + " | 10/11/2026 | 5000 | 900 | 5900",
                                  " | 3 | " + shop.ncf4 + " | 12/11/2026 | 10000 | 1800 | 11800"}));
  EXPECT_EQ(fiscal["totals"], (json{{"rnc_cedula", "Total"}, {"taxable_base", 35000}, {"itbis", 6300}, {"total", 41300}}));
  EXPECT_EQ(fiscal["meta"][1], (json{"Sucursal", "Todas las sucursales"}));  // the scope it read
  EXPECT_EQ(fiscal["columns"][0]["label"], "RNC/Cédula");
}

TEST(Reports, StockCatalogueAndCustomers) {
  Shop shop;
  // Stock of Principal whatever the scope: Café 10 − 2 − 1 + 1, Arroz 5 − 1 − 1, Aceite 4 − 1, Jugo none.
  auto inventory = run("inventory", true);
  EXPECT_EQ(cells(inventory), (Lines{"Aceite de oliva | ACE-1 | — | 3000 | 15000 | 45000 | 106200",
                                     "Arroz Selecto | ARR-1 | Granos | 3000 | 3000 | 9000 | 17700",
                                     "Café Santo Domingo | CAF-1 | Bebidas | 8000 | 6000 | 48000 | 94400",
                                     "Jugo de china | JUG-1 | Bebidas | 0 | 2000 | 0 | 0"}));
  EXPECT_EQ(inventory["totals"], (json{{"name", "Total"}, {"cost_value", 102000}, {"retail_value", 218300}}));
  EXPECT_EQ(inventory["meta"], json::parse(R"([["Sucursal","Principal"]])"));  // the store it read

  auto movements = run("movements", true);
  Lines kinds;
  for (const auto& row : movements["rows"])
    kinds.push_back(row["created_at"].get<std::string>() + " " + row["product_name"].get<std::string>() + " " +
                    row["kind"].get<std::string>() + " " + row["quantity"].dump() + " " + row["balance_after"].dump());
  EXPECT_EQ(kinds, (Lines{"12/11/2026 12:00 Café Santo Domingo Anulación 1000 8000",
                          "12/11/2026 11:00 Café Santo Domingo Venta -1000 7000",
                          "11/11/2026 00:30 Aceite de oliva Venta -1000 3000",
                          "10/11/2026 23:30 Arroz Selecto Venta -1000 3000",
                          "10/11/2026 15:00 Café Santo Domingo Venta -2000 8000"}));
  EXPECT_TRUE(movements["totals"].is_null());
  EXPECT_EQ(movements["meta"][1], (json{"Sucursal", "Principal"}));

  auto catalog = run("catalog");
  EXPECT_EQ(cells(catalog), (Lines{"Aceite de oliva | ACE-1 |  | — | 15000 | 35400 | Activo",
                                   "Arroz Selecto | ARR-1 |  | Granos | 3000 | 5900 | Activo",
                                   "Bolsa plástica | BOL-1 |  | — | 100 | 500 | Activo",
                                   "Café Santo Domingo | CAF-1 |  | Bebidas | 6000 | 11800 | Activo",
                                   "Cafetera vieja | CAF-OLD |  | Bebidas | 50000 | 90000 | Inactivo",
                                   "Jugo de china | JUG-1 |  | Bebidas | 2000 | 5000 | Activo"}));
  EXPECT_TRUE(catalog["meta"].empty());
  EXPECT_TRUE(catalog["totals"].is_null());

  // Completed sales of the period in every store; balance as it stands.
  auto customers = run("customers");
  EXPECT_EQ(cells(customers), (Lines{"María Gómez | 00112345678 |  | 1 | 35400 | 20000",
                                     "Juan Pérez | 131000001 | 809-555-0202 | 1 | 23600 | 0",
                                     "Zoila Ruiz |  |  | 0 | 0 | 0"}));
  EXPECT_EQ(customers["totals"], (json{{"name", "Total"}, {"total", 59000}, {"balance", 20000}}));
  EXPECT_EQ(customers["meta"].size(), 1u);

  auto receivables = run("receivables");
  ASSERT_EQ(receivables["rows"].size(), 1u);
  const json& owed = receivables["rows"][0];
  EXPECT_EQ(owed["name"], "María Gómez");
  EXPECT_TRUE(owed["phone"].is_null());
  EXPECT_EQ(owed["open_sales"], 1);
  EXPECT_EQ(owed["oldest_sale"], "11/11/2026");
  EXPECT_EQ(owed["due_total"], 20000);
  EXPECT_EQ(receivables["totals"], (json{{"name", "Total"}, {"due_total", 20000}}));
  EXPECT_EQ(receivables["meta"][0][0], "Fecha");
  EXPECT_EQ(receivables["subtitle"], "El abono se aplica primero a las ventas más antiguas.");
}

TEST(Reports, CostsOnlyForThoseWhoMaySeeThem) {
  Shop shop;
  shop.login(shop.ana, shop.principal, {"org.reports.view"});
  auto inventory = run("inventory");
  EXPECT_EQ(keys_of(inventory["columns"]), (Lines{"name", "sku", "category", "quantity", "retail_value"}));
  EXPECT_FALSE(inventory["rows"][0].contains("cost"));
  EXPECT_EQ(inventory["totals"], (json{{"name", "Total"}, {"retail_value", 218300}}));
  auto catalog = run("catalog");
  EXPECT_EQ(keys_of(catalog["columns"]), (Lines{"name", "sku", "barcode", "category", "price", "status"}));
  EXPECT_EQ(call_refused("report_run", {{"key", "profit"}}), "Sin permiso");
}

TEST(Reports, CatalogueAndRefusals) {
  Shop shop;
  auto keys = [](const json& entries) {
    Lines out;
    for (const auto& e : entries) out.push_back(e["key"]);
    return out;
  };
  Lines twelve = {"sales",     "sales-detail", "products", "categories", "cashiers", "payment-methods",
                  "inventory", "movements",    "catalog",  "customers",  "receivables", "tax"};
  Lines fourteen = twelve;
  fourteen.push_back("profit");
  fourteen.push_back("fiscal-607");
  EXPECT_EQ(keys(call_ok("report_catalogue")), fourteen);
  EXPECT_EQ(call_ok("report_catalogue")[0], (json{{"key", "sales"}, {"icon", "bi-graph-up"},
                                                  {"label", "Resumen de ventas"}, {"group", "Ventas"}}));
  for (json fiscal : {json(false), json("true"), json(1)}) {
    shop.settings = {{"fiscal_enabled", fiscal}};
    shop.login(shop.ana, shop.principal, {"org.reports.view"});
    EXPECT_EQ(keys(call_ok("report_catalogue")), twelve) << fiscal;
  }
  EXPECT_EQ(call_refused("report_run", {{"key", "Sales"}}), "No encontrado");
  EXPECT_EQ(call_refused("report_run", {{"key", "sales"}, {"allStores", "yes"}}),
            "command report_run invalid value for key allStores: expected true or false");
  // Half of a customer's key names no row to go on after.
  for (const char* half : {"afterAt", "afterId"})
    EXPECT_EQ(call_refused("report_run", {{"key", "receivables"}, {"first", 2}, {half, 1}}),
              "Este campo es obligatorio.");
  EXPECT_EQ(call_refused("report_run", {{"key", "receivables"}, {"afterAt", "ayer"}, {"afterId", 1}}),
            "command report_run invalid value for key afterAt: expected integer");
  shop.login(shop.pedro, shop.norte, {"org.sales.create"});
  EXPECT_EQ(call_refused("report_catalogue"), "Sin permiso");
  EXPECT_EQ(call_refused("report_run", {{"key", "sales"}}), "Sin permiso");

  // English labels, fixed fiscal literals; only `key` gives this month.
  shop.login(shop.ana, shop.principal, kOwner, "Principal", "en");
  auto tax = run("tax");
  EXPECT_EQ(tax["rows"][2]["ncf_label"], "No fiscal number");
  EXPECT_EQ(run("fiscal-607")["columns"][1]["label"], "Tipo ID");
  auto month = call_ok("report_run", {{"key", "sales"}});
  EXPECT_EQ(month["preset"], "month");
  EXPECT_EQ(month["to"], business_today());
  EXPECT_EQ(month["from"].get<std::string>().substr(8), "01");
}

// The margin is the profit over the revenue without its tax, on each row and
// on the totals (summed profit over summed net revenue); the revenue column
// keeps the amounts paid, tax included.
TEST(Reports, ProfitMarginIsOverRevenueWithoutTax) {
  Shop shop;
  struct Case {
    const char* name;
    const char* price;
    const char* cost;
    const char* tax_rate;
    bool tax_included;
    std::int64_t revenue;
    std::int64_t profit;
    double margin;
  };
  const Case cases[] = {
      // 265.00 = 224.58 + 40.42 ITBIS: 74.58 over 224.58, not over 265.00 (28.1).
      {"Licuadora", "265.00", "150.00", "18.00", true, 26500, 7458, 33.2},
      // Tax added on top: 200.00 + 36.00.
      {"Plancha", "200.00", "120.00", "18.00", false, 23600, 8000, 40.0},
      // Exempt: nothing to take away.
      {"Leche", "80.00", "64.00", "0.00", true, 8000, 1600, 20.0},
      // Sold below cost: 50.00 net against 60.00.
      {"Habichuelas", "59.00", "60.00", "18.00", true, 5900, -1000, -20.0},
  };
  {
    pqxx::work tx(shop.db.connection());
    for (const auto& c : cases) {
      auto id = test::insert_product(tx, {.org = shop.org, .name = c.name, .price = c.price, .cost = c.cost,
                                          .tax_rate = c.tax_rate, .tax_included = c.tax_included});
      test::insert_stock(tx, shop.org, shop.principal, id, "5");
    }
    tx.commit();
  }
  for (const auto& c : cases) {
    auto id = shop.db.row("SELECT id FROM pos.products WHERE name = $1", c.name)[0].as<std::int64_t>();
    auto sale = shop.sell(id, 1000, Shop::cash(c.revenue));
    shop.at(sale["id"].get<std::int64_t>(), "2026-12-05 15:00:00+00");
  }
  auto profit = call_ok("report_run", {{"key", "profit"}, {"preset", "custom"}, {"from", "2026-12-01"},
                                       {"to", "2026-12-31"}});
  ASSERT_EQ(profit["rows"].size(), std::size(cases));
  std::int64_t profit_sum = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json* row = nullptr;
    for (const auto& r : profit["rows"])
      if (r["name"] == c.name) row = &r;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["revenue"], c.revenue);
    EXPECT_EQ((*row)["profit"], c.profit);
    EXPECT_EQ((*row)["margin"], c.margin);
    profit_sum += c.profit;
  }
  // 16058 over 22458 + 20000 + 8000 + 5000 = 55458: 29.0 (over the paid
  // 64000 it would read 25.1).
  EXPECT_EQ(profit["totals"]["revenue"], 64000);
  EXPECT_EQ(profit["totals"]["profit"], profit_sum);
  EXPECT_EQ(profit["totals"]["margin"], 29.0);
}

// A loose serving costs the container's cost in the share of its list price
// that was charged: 60.00 served from a container of 200.00 costing 150.00
// costs 45.00, a profit of 15.00 and a margin of 25.0 %; served above the
// list price it costs the whole container.
TEST(Reports, ALooseServingCostsItsShareOfTheContainer) {
  Shop shop;
  auto ron = shop.db.write([&](pqxx::work& tx) {
    return test::insert_product(tx, {.org = shop.org, .name = "Ron a granel", .price = "200.00", .cost = "150.00",
                                     .tax_rate = "0.00", .tax_included = true, .track_stock = false,
                                     .sells_loose = true});
  });
  auto serve = [&](std::int64_t price) {
    json line = {{"product_id", ron}, {"milli_qty", 1000}, {"unit_price", price}, {"is_loose", true}};
    auto sale = call_ok("pos_checkout", {{"input", {{"lines", json::array({line})},
                                                    {"payments", json::array({Shop::cash(price)})}}}});
    shop.at(sale["id"].get<std::int64_t>(), "2026-12-05 15:00:00+00");
    return sale;
  };
  serve(6000);
  auto december = [&] {
    return call_ok("report_run", {{"key", "profit"}, {"preset", "custom"}, {"from", "2026-12-01"},
                                  {"to", "2026-12-31"}});
  };
  EXPECT_EQ(cells(december()), (Lines{"Ron a granel |  | 1000 | 6000 | 1500 | 25.0"}));
  serve(25000);  // 50.00 above the list price: the container's 150.00
  EXPECT_EQ(cells(december()), (Lines{"Ron a granel |  | 2000 | 31000 | 11500 | 37.1"}));
}

// An empty period answers no rows and zero totals; a first day after the last
// day is such a period.
TEST(Reports, EmptyPeriodsAndCutLists) {
  Shop shop;
  auto empty = call_ok("report_run", {{"key", "profit"}, {"preset", "custom"}, {"from", "2026-11-30"},
                                      {"to", "2026-11-01"}});
  EXPECT_TRUE(empty["rows"].empty());
  EXPECT_EQ(empty["totals"],
            (json{{"name", "Total"}, {"quantity", 0}, {"revenue", 0}, {"profit", 0}, {"margin", 0.0}}));

  // 2001 sales of 1.00 on one day: the detail lists 2000 and says its totals
  // cover the listed rows only.
  shop.db.exec("INSERT INTO pos.sales (organization_id, store_id, number, user_id, subtotal, total, sold_at) "
               "SELECT $1, $2, 1000 + g, $3, 1, 1, '2026-11-25 12:00:00+00'::timestamptz + g * interval '1 second' "
               "FROM generate_series(1, 2001) g",
               shop.org, shop.principal, shop.ana);
  auto detail = call_ok("report_run", {{"key", "sales-detail"}, {"preset", "custom"}, {"from", "2026-11-25"},
                                       {"to", "2026-11-25"}});
  EXPECT_EQ(detail["rows"].size(), 2000u);
  EXPECT_TRUE(detail["truncated"]);
  EXPECT_EQ(detail["rows"][0]["number"], "#03001");
  EXPECT_EQ(detail["totals"]["total"], 200000);
  EXPECT_EQ(detail["meta"].back(),
            (json{"Nota", "Se listan solo las primeras 2000 filas; los totales suman solo las filas listadas."}));
  auto whole = call_ok("report_run", {{"key", "sales"}, {"preset", "custom"}, {"from", "2026-11-25"},
                                      {"to", "2026-11-25"}});
  EXPECT_FALSE(whole["truncated"]);
  EXPECT_EQ(whole["totals"]["total"], 200100);
}

// Asked for its first rows, a long list (one row per product, the 607, the
// customers who owe) answers the whole answer's head: the same table with at most that many
// rows, saying whether more are left. Its totals are the whole list's when
// those rows are the whole list; otherwise they follow, asked alone with
// `first` 0, so the first rows never wait for them. Every other report
// answers whole. Read on in parts, each after the last row read (as the
// screen asks: a customer's oldest open sale, else its name when it has one,
// and its id), a list gives every row once, in order, and its parts carry no
// totals.
TEST(Reports, TheFirstRowsOfALongListComeAheadOfTheWholeTable) {
  Shop shop;
  // Three more customers owe since before the period, the second and third
  // since the same instant: the part after the second goes on by the id.
  int n = 0;
  for (const char* since : {"2026-10-01 12:00:00+00", "2026-10-05 12:00:00+00", "2026-10-05 12:00:00+00"}) {
    auto customer = shop.db.write([&](pqxx::work& tx) {
      return test::insert_customer(tx, {.org = shop.org, .name = "Deudor " + std::to_string(++n)});
    });
    shop.db.exec("INSERT INTO pos.sales (organization_id, store_id, number, user_id, customer_id, total, due_total, "
                 "sold_at) VALUES ($1, $2, $3, $4, $5, 10, 10, $6)",
                 shop.org, shop.principal, 6000 + n, shop.ana, customer, since);
  }
  const std::vector<std::string> reports = {"sales",     "sales-detail", "products",  "categories", "cashiers",
                                            "payment-methods", "profit", "inventory", "movements",  "catalog",
                                            "customers", "receivables", "tax",       "fiscal-607"};
  const std::set<std::string> long_lists = {"inventory", "catalog", "fiscal-607", "receivables"};
  for (const auto& key : reports) {
    json whole = run(key, true);
    const auto size = static_cast<std::int64_t>(whole["rows"].size());
    EXPECT_FALSE(whole.contains("more")) << key;
    for (std::int64_t first : {std::int64_t(-3), std::int64_t(0), std::int64_t(2), size, size + 5,
                               std::numeric_limits<std::int64_t>::max()}) {
      SCOPED_TRACE(key + " first " + std::to_string(first));
      json head = call_ok("report_run", {{"key", key}, {"preset", "custom"}, {"from", "2026-11-01"},
                                         {"to", "2026-11-30"}, {"allStores", true}, {"first", first}});
      const std::int64_t kept = long_lists.contains(key) ? std::clamp<std::int64_t>(first, 0, size) : size;
      json rows = json::array();
      for (std::int64_t i = 0; i < kept; ++i) rows.push_back(whole["rows"][static_cast<std::size_t>(i)]);
      EXPECT_EQ(head["rows"], rows);
      EXPECT_EQ(head["more"], kept < size);
      const bool totals_follow = long_lists.contains(key) && kept > 0 && kept < size;
      EXPECT_EQ(head["totals"], totals_follow ? json(nullptr) : whole["totals"]);
      for (const char* member : {"title", "subtitle", "meta", "columns", "landscape", "from", "to", "preset"})
        EXPECT_EQ(head[member], whole[member]) << member;
    }
    if (!long_lists.contains(key)) continue;
    ASSERT_GT(size, 2) << key;
    json read = json::array();
    json part = {{"more", true}};
    for (json after = json::object(); part["more"] == true;) {
      json args = {{"key", key},          {"preset", "custom"}, {"from", "2026-11-01"},
                   {"to", "2026-11-30"}, {"allStores", true}, {"first", 2}};
      args.update(after);
      part = call_ok("report_run", args);
      if (!after.empty()) {
        EXPECT_EQ(part["totals"], nullptr) << key;
      }
      for (const auto& row : part["rows"]) read.push_back(row);
      if (part["rows"].empty()) break;
      const json& last = part["rows"].back();
      after = {{"afterId", last["id"]}};
      if (last.contains("oldest_at")) after["afterAt"] = last["oldest_at"];
      else if (last.contains("name")) after["afterName"] = last["name"];
    }
    EXPECT_EQ(read, whole["rows"]) << key;
  }
}

// Whole days since the oldest open sale pick the aging bucket.
TEST(Reports, ReceivablesAgingBoundaries) {
  Shop shop;
  shop.db.exec("UPDATE pos.sales SET due_total = 0 WHERE organization_id = $1", shop.org);
  struct {
    int days;
    const char* bucket;
  } cases[] = {{30, "Hasta 30 días"}, {31, "31 a 60 días"}, {60, "31 a 60 días"},
               {61, "61 a 90 días"},  {90, "61 a 90 días"}, {91, "Más de 90 días"}};
  int n = 0;
  for (const auto& c : cases) {
    auto customer = shop.db.write([&](pqxx::work& tx) {
      return test::insert_customer(tx, {.org = shop.org, .name = "Cliente " + std::to_string(c.days)});
    });
    shop.db.exec("INSERT INTO pos.sales (organization_id, store_id, number, user_id, customer_id, total, due_total, "
                 "sold_at) VALUES ($1, $2, $3, $4, $5, 10, 10, now() - make_interval(days => $6) - interval '1 hour')",
                 shop.org, shop.principal, 5000 + ++n, shop.ana, customer, c.days);
  }
  auto receivables = run("receivables");
  ASSERT_EQ(receivables["rows"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[std::size(cases) - 1 - i];  // oldest first
    EXPECT_EQ(receivables["rows"][i]["aging"], c.bucket) << c.days;
  }
  EXPECT_EQ(receivables["totals"]["due_total"], 6000);
}

// A shop made by the generator the scale tests and benchmarks use: its books
// hold (every rule a shop trusts them with), and the reports of a week and of
// a month, picked out of three months of history and a busy day, equal the
// sums of their rows in SQL.
TEST(Reports, AGeneratedShopsPeriodReportsEqualItsSums) {
  TestCluster::shared().reset_data();
  test::AdminDb db;
  const json settings = json{{"fiscal_enabled", true}};
  test::ShopHistory shop = db.write([&](pqxx::work& tx) {
    test::ShopHistory s;
    s.org = test::insert_business(tx, {.name = "Colmado Generado", .slug = "generado", .settings = settings});
    s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.user = test::insert_user(tx, {.email = "ana@generado.do", .name = "Ana Generada"});
    for (auto [key, name, kind] : {std::tuple{"efectivo", "Efectivo", "CASH"}, {"tarjeta", "Tarjeta", "CARD"},
                                   {"credito", "Crédito", "CREDIT"}})
      test::insert_payment_method(tx, {.org = s.org, .key = key, .name = name, .kind = kind});
    return s;
  });
  shop.products = 300;
  shop.customers = 60;
  shop.from = "2026-09-01";
  shop.days = 91;
  shop.sales = 1500;
  shop.busy_day = "2026-11-20";
  shop.busy_sales = 400;
  test::generate_shop_history(db.connection(), shop);
  EXPECT_EQ(test::joined(test::invariant_violations()), "");

  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = kOwner,
                 .name = "Ana Generada", .org_name = "Colmado Generado", .store_name = "Principal",
                 .settings = settings});
  // The period's completed sales and their lines, summed in SQL (cents, thousandths).
  const std::string period =
      " FROM pos.sales s WHERE s.organization_id = $1 AND s.status = 'COMPLETED'"
      " AND s.sold_at >= ($2::date::timestamp AT TIME ZONE 'America/Santo_Domingo')"
      " AND s.sold_at < (($3::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo')";
  for (auto [first, last] : {std::pair{"2026-11-16", "2026-11-22"}, {"2026-11-01", "2026-11-30"}}) {
    SCOPED_TRACE(std::string(first) + " .. " + last);
    auto sums = db.row("SELECT count(*), sum(s.total * 100)::bigint, sum(s.subtotal * 100)::bigint,"
                       " sum(s.tax_total * 100)::bigint, sum(s.due_total * 100)::bigint, count(s.ncf),"
                       " sum(s.total * 100) FILTER (WHERE s.ncf IS NOT NULL)::bigint" + period,
                       shop.org, first, last);
    auto lines = db.row("SELECT sum(si.quantity * 1000)::bigint, sum(si.line_total * 100)::bigint,"
                        " sum((si.line_total - si.tax_amount - si.unit_cost * si.quantity) * 100)::bigint"
                        " FROM pos.sale_items si WHERE si.sale_id IN (SELECT s.id" + period + ")",
                        shop.org, first, last);
    ASSERT_GT(sums[0].as<std::int64_t>(), 100);
    auto report = [&](const char* key) {
      return call_ok("report_run", {{"key", key}, {"preset", "custom"}, {"from", first}, {"to", last}});
    };
    auto summed = [](const json& table, const char* key) {
      std::int64_t total = 0;
      for (const auto& row : table["rows"]) total += row[key].get<std::int64_t>();
      return total;
    };

    auto sales = report("sales");
    EXPECT_EQ(sales["totals"]["sales_count"], sums[0].as<std::int64_t>());
    EXPECT_EQ(sales["totals"]["total"], sums[1].as<std::int64_t>());

    for (const char* key : {"profit", "products"}) {
      auto products = report(key);
      EXPECT_FALSE(products.value("truncated", false)) << key;
      EXPECT_EQ(summed(products, "quantity"), lines[0].as<std::int64_t>()) << key;
      EXPECT_EQ(summed(products, "revenue"), lines[1].as<std::int64_t>()) << key;
      if (std::string(key) == "profit") {
        EXPECT_EQ(summed(products, "profit"), lines[2].as<std::int64_t>());
      }
    }

    // Every payment counted as takings count it adds up to the sales'
    // totals; credit counts what is still owed.
    auto methods = report("payment-methods");
    EXPECT_EQ(summed(methods, "total"), sums[1].as<std::int64_t>());
    std::int64_t credit = 0;
    for (const auto& row : methods["rows"])
      if (row["label"] == "Crédito") credit = row["total"];
    EXPECT_EQ(credit, sums[4].as<std::int64_t>());

    auto tax = report("tax");
    EXPECT_EQ(tax["totals"]["taxable_base"], sums[2].as<std::int64_t>());
    EXPECT_EQ(tax["totals"]["tax_total"], sums[3].as<std::int64_t>());
    EXPECT_EQ(tax["totals"]["total"], sums[1].as<std::int64_t>());

    auto fiscal = report("fiscal-607");
    EXPECT_EQ(static_cast<std::int64_t>(fiscal["rows"].size()), sums[5].as<std::int64_t>());
    EXPECT_EQ(fiscal["totals"]["total"], sums[6].as<std::int64_t>());
  }
}
