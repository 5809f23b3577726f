// Stock levels, the movement ledger, manual movements and physical counts
// against a real cluster, through the dispatcher as the stock screens call
// them (row-level security is real: commands run as the application login).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string_view>

#include "money/money.hpp"
#include "services/inventory.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::Outcome;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

const char* const kError = "Ocurrió un error";
const char* const kNotFound = "No encontrado";
// A moved quantity must be at least one thousandth; a counted one may be 0.
const char* const kMoveRange = "La cantidad debe estar entre 0.001 y 99,999,999,999.999.";
const char* const kCountRange = "La cantidad debe estar entre 0 y 99,999,999,999.999.";

const std::vector<std::string> kStockKeeper = {"org.inventory.view", "org.inventory.manage", "org.inventory.count",
                                               "org.products.cost.view", "org.sales.create", "org.sales.void"};

std::string str(std::int64_t v) { return std::to_string(v); }

// One shop with two stores, a small catalogue and a foreign business.
struct Shop {
  std::int64_t org = 0, store = 0, branch = 0, user = 0, cash = 0;
  std::int64_t coffee = 0, rice = 0, sugar = 0, flour = 0, bags = 0, retired = 0;
  std::int64_t foreign_product = 0;
};

Shop build_shop() {
  return admin().write([](pqxx::work& tx) {
    Shop s;
    s.org = test::insert_business(tx, {.name = "Colmado Central", .slug = "central"});
    s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.branch = test::insert_store(tx, {.org = s.org, .name = "Sucursal", .code = "SUC"});
    s.user = test::insert_user(tx, {.email = "encargado@central.do", .name = "Luis Encargado"});
    test::insert_membership(tx, {.org = s.org, .user = s.user, .default_store = s.store, .role = "owner"});
    auto drinks = test::insert_category(tx, {.org = s.org, .name = "Bebidas"});
    s.coffee = test::insert_product(tx, {.org = s.org, .name = "Café molido", .sku = "XAB-1", .barcode = "7460001",
                                         .category = drinks, .price = "100.00", .cost = "60.00"});
    s.rice = test::insert_product(tx, {.org = s.org, .name = "Arroz", .price = "50.00", .cost = "30.00"});
    s.sugar = test::insert_product(tx, {.org = s.org, .name = "Azúcar", .price = "45.00", .cost = "35.00"});
    s.flour = test::insert_product(tx, {.org = s.org, .name = "Harina", .price = "40.00", .cost = "20.00"});
    s.bags = test::insert_product(tx, {.org = s.org, .name = "Bolsa", .price = "2.00", .cost = "1.00", .track_stock = false});
    s.retired = test::insert_product(tx, {.org = s.org, .name = "Retirado", .price = "9.00", .cost = "9.00"});
    tx.exec_params("UPDATE pos.products SET min_stock = 5 WHERE id = $1", s.coffee);
    tx.exec_params("UPDATE pos.products SET min_stock = 10 WHERE id = $1", s.rice);
    tx.exec_params("UPDATE pos.products SET min_stock = 2 WHERE id = $1", s.flour);
    tx.exec_params("UPDATE pos.products SET is_active = false WHERE id = $1", s.retired);
    test::insert_stock(tx, s.org, s.store, s.coffee, "12.500");
    test::insert_stock(tx, s.org, s.store, s.rice, "3.000");
    test::insert_stock(tx, s.org, s.store, s.flour, "-0.500");
    test::insert_stock(tx, s.org, s.store, s.bags, "4.000");
    test::insert_stock(tx, s.org, s.store, s.retired, "100.000");
    test::insert_stock(tx, s.org, s.branch, s.coffee, "7.000");
    s.cash = test::insert_payment_method(tx, {.org = s.org, .key = "efectivo", .name = "Efectivo", .kind = "CASH"});
    auto other = test::insert_business(tx, {.name = "Otro", .slug = "otro"});
    s.foreign_product = test::insert_product(tx, {.org = other, .name = "Ajeno", .price = "1.00"});
    return s;
  });
}

void log_in(const Shop& s, std::vector<std::string> permissions, std::int64_t store = 0) {
  test::sign_in({.user = s.user,
                 .org = s.org,
                 .store = store ? store : s.store,
                 .permissions = std::move(permissions),
                 .name = "Luis Encargado",
                 .org_name = "Colmado Central",
                 .store_name = "Principal"});
}

std::vector<std::string> names_of(const json& rows, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].get<std::string>());
  return out;
}

std::string stock_text(std::int64_t store, std::int64_t product) {
  auto rows = admin().exec("SELECT quantity::text FROM inv.stock WHERE store_id = $1 AND product_id = $2", store, product);
  return rows.empty() ? "none" : rows[0][0].as<std::string>();
}

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCluster::shared().reset_data();
    shop = build_shop();
    log_in(shop, kStockKeeper);
  }
  void TearDown() override { test::sign_out(); }

  json move(std::int64_t product, const char* kind, std::int64_t milli, json note = nullptr) {
    return test::call_ok("inventory_move", json{{"input", {{"product_id", product}, {"kind", kind},
                                                           {"milli_qty", milli}, {"note", std::move(note)}}}});
  }

  Shop shop;
};

// Figures worked out by hand from the fixture: Café 12.5 × 60/100, Arroz
// 3 × 30/50, Harina −0.5 × 20/40, Bolsa (untracked) 4 × 1/2; the retired
// product and the other store stay out.
TEST_F(Inventory, StockListAndValuation) {
  json all = test::call_ok("inventory_list", json::object());
  EXPECT_EQ(names_of(all["rows"]), (std::vector<std::string>{"Arroz", "Azúcar", "Café molido", "Harina"}));
  EXPECT_EQ(all["rows"][2].dump(),
            json({{"id", shop.coffee}, {"name", "Café molido"}, {"sku", "XAB-1"}, {"barcode", "7460001"},
                  {"unit", "UND"}, {"category", "Bebidas"}, {"cost", 6000}, {"price", 10000}, {"min_stock", 5000},
                  {"quantity", 12500}, {"cost_value", 75000}, {"retail_value", 125000}})
                .dump());
  const json& sugar = all["rows"][1];
  EXPECT_EQ(sugar["category"], "—");
  EXPECT_EQ(sugar["quantity"], 0);
  EXPECT_EQ(sugar["cost_value"], 0);
  EXPECT_EQ(all["rows"][3]["retail_value"], -2000);
  const json valuation = {{"cost_value", 83400}, {"retail_value", 138800}, {"units", 19}, {"skus", 3}};
  EXPECT_EQ(all["valuation"].dump(), valuation.dump());

  struct {
    json args;
    std::vector<std::string> names;
  } cases[] = {
      {{{"filter", "low"}}, {"Arroz"}},
      {{{"filter", "out"}}, {"Azúcar", "Harina"}},
      {{{"filter", "in_stock"}}, {"Arroz", "Café molido"}},
      {{{"filter", "ALL"}}, {"Arroz", "Azúcar", "Café molido", "Harina"}},
      {{{"filter", "Low"}}, {"Arroz", "Azúcar", "Café molido", "Harina"}},
      {{{"filter", ""}}, {"Arroz", "Azúcar", "Café molido", "Harina"}},
      {{{"filter", nullptr}, {"q", nullptr}}, {"Arroz", "Azúcar", "Café molido", "Harina"}},
      {{{"q", "   "}}, {"Arroz", "Azúcar", "Café molido", "Harina"}},
      {{{"q", " CAFE "}}, {"Café molido"}},
      {{{"q", "ab"}}, {"Café molido"}},
      {{{"q", "7460001"}}, {"Café molido"}},
      {{{"q", "a_u"}}, {"Azúcar"}},
      {{{"q", "café"}, {"filter", "out"}}, {}},
      {{{"q", "bolsa"}}, {}},
      // The screen's first rows, asked ahead of the whole list.
      {{{"first", 2}}, {"Arroz", "Azúcar"}},
      {{{"first", 1}, {"filter", "out"}}, {"Azúcar"}},
      {{{"first", 0}}, {}},
      {{{"first", -3}}, {}},
      {{{"first", nullptr}}, {"Arroz", "Azúcar", "Café molido", "Harina"}},
      // The list read on after a row, in parts.
      {{{"first", 2}, {"afterName", "Arroz"}, {"afterId", shop.rice}}, {"Azúcar", "Café molido"}},
      {{{"afterName", "Azúcar"}, {"afterId", shop.sugar}}, {"Café molido", "Harina"}},
      {{{"afterName", "Harina"}, {"afterId", shop.flour}}, {}},
      {{{"q", "a"}, {"filter", "out"}, {"afterName", "Azúcar"}, {"afterId", shop.sugar}}, {"Harina"}},
  };
  for (const auto& c : cases) {
    json got = test::call_ok("inventory_list", c.args);
    EXPECT_EQ(names_of(got["rows"]), c.names) << c.args.dump();
    // The store's valuation comes with the whole list, or alone with `first`
    // 0 (or below), never with a part of the list: its first rows never wait for it.
    const json first = c.args.value("first", json());
    if (c.args.contains("afterName") || (first.is_number_integer() && first.get<std::int64_t>() > 0))
      EXPECT_FALSE(got.contains("valuation")) << c.args.dump();
    else
      EXPECT_EQ(got["valuation"].dump(), valuation.dump()) << c.args.dump();
  }

  // Without the cost right: no cost, no value at cost.
  log_in(shop, {"org.inventory.view", "org.inventory.manage"});
  json plain = test::call_ok("inventory_list", json::object());
  EXPECT_TRUE(plain["rows"][2]["cost"].is_null());
  EXPECT_TRUE(plain["rows"][2]["cost_value"].is_null());
  EXPECT_EQ(plain["rows"][2]["retail_value"], 125000);
  EXPECT_TRUE(plain["valuation"]["cost_value"].is_null());
  EXPECT_EQ(plain["valuation"]["retail_value"], 138800);
  for (const auto& p : test::call_ok("inventory_products")) EXPECT_TRUE(p["cost"].is_null());
  move(shop.sugar, "IN", 1000);
  EXPECT_TRUE(test::call_ok("inventory_movements")["rows"][0]["unit_cost"].is_null());
  log_in(shop, kStockKeeper);
  EXPECT_EQ(test::call_ok("inventory_movements")["rows"][0]["unit_cost"], 3500);

  // A store without stock rows; whole units truncate toward zero.
  log_in(shop, kStockKeeper, shop.branch);
  admin().exec("DELETE FROM inv.stock WHERE store_id = $1", shop.branch);
  EXPECT_EQ(test::call_ok("inventory_list")["valuation"].dump(),
            json({{"cost_value", 0}, {"retail_value", 0}, {"units", 0}, {"skus", 0}}).dump());
  admin().exec("INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) VALUES ($1, $2, $3, -0.5)",
               shop.org, shop.branch, shop.rice);
  EXPECT_EQ(test::call_ok("inventory_list")["valuation"]["units"], 0);
}

// The pickers of the movement form and of the ledger's filter: a few
// products by text, one by a scanned code or by its id, never the catalogue.
TEST_F(Inventory, ProductsForThePickers) {
  const std::vector<std::string> tracked = {"Arroz", "Azúcar", "Café molido", "Harina"};
  struct {
    json args;
    std::vector<std::string> names;
  } cases[] = {
      {json::object(), tracked},
      {{{"q", nullptr}, {"limit", nullptr}, {"id", nullptr}, {"code", nullptr}, {"untracked", nullptr}}, tracked},
      {{{"q", " CAFE "}}, {"Café molido"}},
      {{{"q", "ab"}}, {"Café molido"}},
      {{{"q", "6000"}}, {"Café molido"}},
      {{{"q", "a"}, {"limit", 2}}, {"Arroz", "Azúcar"}},
      // The limit counts only what the picker may show: the untracked bag between is skipped.
      {{{"q", "a"}, {"limit", 3}}, {"Arroz", "Azúcar", "Café molido"}},
      {{{"q", "a"}, {"limit", 3}, {"untracked", true}}, {"Arroz", "Azúcar", "Bolsa"}},
      {{{"limit", 0}}, {}},
      {{{"limit", -4}}, {}},
      {{{"q", "bolsa"}}, {}},
      {{{"q", "bolsa"}, {"untracked", true}}, {"Bolsa"}},
      {{{"untracked", true}}, {"Arroz", "Azúcar", "Bolsa", "Café molido", "Harina"}},
      {{{"q", "retirado"}, {"untracked", true}}, {}},
      {{{"id", shop.coffee}}, {"Café molido"}},
      {{{"id", shop.coffee}, {"q", "arroz"}, {"code", "xab-1"}}, {"Café molido"}},
      {{{"id", shop.bags}}, {}},
      {{{"id", shop.bags}, {"untracked", true}}, {"Bolsa"}},
      {{{"id", shop.retired}, {"untracked", true}}, {}},
      {{{"id", shop.foreign_product}}, {}},
      // A scanned code is the till's: the whole barcode, or the SKU in any case.
      {{{"code", "7460001"}}, {"Café molido"}},
      {{{"code", " xab-1 "}, {"q", "arroz"}}, {"Café molido"}},
      {{{"code", "746000"}}, {}},
      {{{"code", "XAB"}}, {}},
      {{{"code", "  "}, {"q", "harina"}}, {"Harina"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(test::call_ok("inventory_products", c.args)), c.names) << c.args.dump();
  EXPECT_EQ(test::call_ok("inventory_products", {{"id", shop.coffee}})[0].dump(),
            json({{"cost", 6000}, {"id", shop.coffee}, {"name", "Café molido"}, {"sku", "XAB-1"}, {"stock", 12500},
                  {"unit", "UND"}})
                .dump());

  // However large the catalogue or the limit asked, an answer holds at most 60.
  admin().exec("INSERT INTO pos.products (organization_id, name, price, cost) "
               "SELECT $1, 'Zeta ' || g, 1, 1 FROM generate_series(1, 70) g", shop.org);
  EXPECT_EQ(test::call_ok("inventory_products").size(), 60u);
  EXPECT_EQ(test::call_ok("inventory_products", {{"q", "zeta"}, {"limit", 1000}}).size(), 60u);
  // Read with the right to view the stock alone, as the ledger's filter is.
  log_in(shop, {"org.inventory.view"});
  EXPECT_EQ(names_of(test::call_ok("inventory_products", {{"q", "arroz"}})), (std::vector<std::string>{"Arroz"}));
}

TEST_F(Inventory, ManualMovementsWriteOneLedgerRowEach) {
  struct {
    const char* kind;
    std::int64_t milli;
    json note;
    std::int64_t level;
    const char* verb;
    const char* audited;
    bool writes;
  } steps[] = {
      {" in ", 2500, "  compra  ", 2500, "inventory.in", "2.500", true},
      {"OUT", 5000, "   ", -2500, "inventory.out", "5.000", true},
      {"adjust", 40000, nullptr, 40000, "inventory.adjust", "40.000", true},
      {"Adjust", 40000, "igual", 40000, "inventory.adjust", "40.000", false},
      {"adjust", 12000, nullptr, 12000, "inventory.adjust", "12.000", true},
      {"ın", 250, nullptr, 12250, "inventory.in", "0.250", true},
  };
  std::size_t written = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(move(shop.sugar, s.kind, s.milli, s.note), s.level) << s.kind;
    if (s.writes) ++written;
    auto ledger = admin().exec("SELECT count(*) FROM inv.movements WHERE product_id = $1", shop.sugar);
    EXPECT_EQ(ledger[0][0].as<std::size_t>(), written) << s.kind;
    auto audit = admin().row("SELECT verb, entity_type, entity_id, after->>'quantity', before IS NULL, actor_id "
                             "FROM audit.events ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(audit[0].as<std::string>(), s.verb);
    EXPECT_EQ(audit[1].as<std::string>(), "product");
    EXPECT_EQ(audit[2].as<std::string>(), str(shop.sugar));
    EXPECT_EQ(audit[3].as<std::string>(), s.audited);
    EXPECT_TRUE(audit[4].as<bool>());
    EXPECT_EQ(audit[5].as<std::int64_t>(), shop.user);
  }
  auto rows = admin().exec(
      "SELECT kind, quantity::text, balance_after::text, coalesce(unit_cost::text, '-'), coalesce(reference_type, '-'), "
      "coalesce(note, '-'), store_id, user_id FROM inv.movements WHERE product_id = $1 ORDER BY id", shop.sugar);
  const std::vector<std::vector<std::string>> expected = {
      {"IN", "2.500", "2.500", "35.00", "manual", "compra"},
      {"OUT", "-5.000", "-2.500", "35.00", "manual", "-"},
      {"ADJUST", "42.500", "40.000", "-", "-", "-"},
      {"ADJUST", "-28.000", "12.000", "-", "-", "-"},
      {"IN", "0.250", "12.250", "35.00", "manual", "-"},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(rows[i][c].as<std::string>(), expected[i][static_cast<std::size_t>(c)]) << i << "," << c;
    EXPECT_EQ(rows[i][6].as<std::int64_t>(), shop.store);
    EXPECT_EQ(rows[i][7].as<std::int64_t>(), shop.user);
  }
  EXPECT_EQ(stock_text(shop.store, shop.sugar), "12.250");

  // An untracked or inactive product still moves by id.
  EXPECT_EQ(move(shop.bags, "IN", 1000), 5000);
  EXPECT_EQ(move(shop.retired, "OUT", 1000), 99000);

  auto before = admin().row("SELECT (SELECT count(*) FROM inv.movements), (SELECT count(*) FROM audit.events), "
                            "(SELECT sum(quantity)::text FROM inv.stock)");
  struct {
    json input;
    const char* error;
  } refused[] = {
      {{{"product_id", shop.sugar}, {"kind", "TRANSFER_IN"}, {"milli_qty", 1000}}, kError},
      {{{"product_id", shop.sugar}, {"kind", "SALE"}, {"milli_qty", 1000}}, kError},
      {{{"product_id", shop.sugar}, {"kind", ""}, {"milli_qty", 1000}}, kError},
      {{{"product_id", shop.sugar}, {"kind", "ADJUST"}, {"milli_qty", 0}}, kMoveRange},
      {{{"product_id", shop.sugar}, {"kind", "IN"}, {"milli_qty", -5}}, kMoveRange},
      {{{"product_id", shop.sugar}, {"kind", "IN"}, {"milli_qty", 100'000'000'000'000}}, kMoveRange},
      // A 13-digit barcode taken for a quantity.
      {{{"product_id", shop.sugar}, {"kind", "IN"}, {"milli_qty", 7'460'001'000'141'000}}, kMoveRange},
      {{{"product_id", shop.sugar}, {"kind", "ADJUST"}, {"milli_qty", 7'460'001'000'141'000}}, kMoveRange},
      {{{"product_id", shop.foreign_product}, {"kind", "IN"}, {"milli_qty", 1000}}, kNotFound},
      {{{"product_id", 987654321}, {"kind", "IN"}, {"milli_qty", 1000}}, kNotFound},
      {{{"product_id", shop.sugar}, {"milli_qty", 1000}},
       "command inventory_move invalid value for key input.kind: expected text"},
      {json::array({shop.sugar, "IN", "1"}),
       "command inventory_move invalid value for key input.milli_qty: expected integer"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(test::call_refused("inventory_move", json{{"input", r.input}}), r.error) << r.input.dump();
  auto after = admin().row("SELECT (SELECT count(*) FROM inv.movements), (SELECT count(*) FROM audit.events), "
                           "(SELECT sum(quantity)::text FROM inv.stock)");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i].as<std::string>(), before[i].as<std::string>());

  // The array form, without a note.
  EXPECT_EQ(test::call_ok("inventory_move", json{{"input", json::array({shop.sugar, "out", 250})}}), 12000);
  // A long note is kept to 200 characters.
  move(shop.sugar, "IN", 1000, std::string(300, 'n'));
  EXPECT_EQ(admin().row("SELECT length(note) FROM inv.movements ORDER BY id DESC LIMIT 1")[0].as<int>(), 200);
}

TEST_F(Inventory, LedgerOfAPeriod) {
  auto at = [&](std::int64_t store, std::int64_t product, const char* when, const char* kind, const char* qty) {
    admin().exec("INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, "
                 "reference_type, reference_id, user_id, created_at) VALUES ($1, $2, $3, $4, $5, $5, 'sale', 77, $6, $7)",
                 shop.org, store, product, kind, qty, shop.user, when);
  };
  at(shop.store, shop.coffee, "2025-03-13 03:59:00+00", "IN", "1");        // 12 March, local
  at(shop.store, shop.coffee, "2025-03-13 04:00:00+00", "SALE", "-2");     // 13 March, 00:00
  at(shop.store, shop.rice, "2025-03-15 03:30:00+00", "IN", "3");          // 14 March, 23:30
  at(shop.store, shop.retired, "2025-03-14 12:00:00+00", "OUT", "-4");     // inactive product: still listed
  at(shop.branch, shop.coffee, "2025-03-14 12:00:00+00", "IN", "5");       // another store: never listed
  auto ledger = [&](json args) { return test::call_ok("inventory_movements", std::move(args)); };

  json march = ledger({{"preset", "custom"}, {"from", "2025-03-13"}, {"to", "2025-03-14"}});
  EXPECT_EQ(march["from"], "2025-03-13");
  EXPECT_EQ(march["to"], "2025-03-14");
  EXPECT_EQ(names_of(march["rows"], "product_name"), (std::vector<std::string>{"Arroz", "Retirado", "Café molido"}));
  const json& newest = march["rows"][0];
  EXPECT_EQ(newest["created_at"], "14/03/2025 23:30");
  EXPECT_EQ(newest["kind"], "IN");
  EXPECT_EQ(newest["quantity"], 3000);
  EXPECT_EQ(newest["balance_after"], 3000);
  EXPECT_EQ(newest["reference_type"], "sale");
  EXPECT_EQ(newest["reference_id"], 77);
  EXPECT_EQ(newest["user_name"], "Luis Encargado");
  EXPECT_TRUE(newest["note"].is_null());
  EXPECT_FALSE(march["cut"].get<bool>());
  std::vector<std::string> keys;
  for (auto it = march.begin(); it != march.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "rows", "product", "cut"}));
  // The filter's product alone, never the catalogue: an inactive one too, none of another business.
  EXPECT_TRUE(march["product"].is_null());
  EXPECT_EQ(ledger({{"productId", shop.coffee}})["product"].dump(),
            json({{"id", shop.coffee}, {"name", "Café molido"}, {"sku", "XAB-1"}}).dump());
  EXPECT_EQ(ledger({{"productId", shop.retired}})["product"]["name"], "Retirado");
  EXPECT_TRUE(ledger({{"productId", shop.foreign_product}})["product"].is_null());

  struct {
    json args;
    std::size_t rows;
  } cases[] = {
      {{{"preset", "custom"}, {"from", "2025-03-14"}, {"to", "2025-03-14"}}, 2},
      {{{"preset", "custom"}, {"from", "2025-03-12"}, {"to", "2025-03-12"}}, 1},
      {{{"preset", "custom"}, {"from", "2025-03-15"}, {"to", "2025-03-15"}}, 0},
      {{{"preset", "custom"}, {"from", "2025-03-01"}, {"to", "2025-03-31"}, {"productId", shop.coffee}}, 2},
      {{{"preset", "custom"}, {"from", "2025-03-01"}, {"to", "2025-03-31"}, {"productId", shop.foreign_product}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger(c.args)["rows"].size(), c.rows) << c.args.dump();

  // No arguments, or custom without readable dates: this month so far.
  std::string today = business_today();
  std::string first = today.substr(0, 8) + "01";
  for (json args : {json::object(), json{{"preset", "custom"}}, json{{"preset", "custom"}, {"from", "ayer"}}}) {
    json got = ledger(args);
    EXPECT_EQ(got["from"], first) << args.dump();
    EXPECT_EQ(got["to"], today) << args.dump();
  }
  EXPECT_EQ(ledger({{"preset", "today"}, {"from", "2025-03-01"}})["from"], today);

  // Past the row limit the newest 2000 come back, marked as cut.
  admin().exec("INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, created_at) "
               "SELECT $1, $2, $3, 'IN', 1, g, '2025-04-10 12:00:00+00'::timestamptz + g * interval '1 second' "
               "FROM generate_series(1, 2000) g", shop.org, shop.store, shop.sugar);
  json april = ledger({{"preset", "custom"}, {"from", "2025-04-10"}, {"to", "2025-04-10"}});
  EXPECT_EQ(april["rows"].size(), 2000u);
  EXPECT_FALSE(april["cut"].get<bool>());
  at(shop.store, shop.sugar, "2025-04-10 11:00:00+00", "IN", "1");
  april = ledger({{"preset", "custom"}, {"from", "2025-04-10"}, {"to", "2025-04-10"}});
  EXPECT_EQ(april["rows"].size(), 2000u);
  EXPECT_TRUE(april["cut"].get<bool>());
  EXPECT_EQ(april["rows"][0]["balance_after"], 2000000);
  EXPECT_EQ(april["rows"][1999]["balance_after"], 1000);

  // Read in parts (five newest at one instant, split by the first part), the
  // list is the whole list's rows, each once, and stops at the same bound.
  admin().exec("INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, created_at) "
               "SELECT $1, $2, $3, 'IN', 1, g, '2025-04-10 23:00:00+00' FROM generate_series(1, 5) g",
               shop.org, shop.store, shop.sugar);
  auto day = [](json more = json::object()) {
    json args = {{"preset", "custom"}, {"from", "2025-04-10"}, {"to", "2025-04-10"}};
    args.update(more);
    return args;
  };
  auto ids_of = [](const json& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r["id"].get<std::int64_t>());
    return ids;
  };
  const auto whole = ids_of(ledger(day())["rows"]);
  json part = ledger(day({{"first", 3}}));
  EXPECT_EQ(part["count"], 2000);
  EXPECT_TRUE(part["cut"].get<bool>());
  EXPECT_EQ(part["rows"].size(), 3u);
  auto read = ids_of(part["rows"]);
  int parts = 1;
  while (part["more"].get<bool>() && parts < 10) {
    part = ledger(day({{"first", 700}, {"afterId", read.back()}}));
    EXPECT_EQ(part.size(), 2u) << "a part is its rows and whether more are left";
    auto more = ids_of(part["rows"]);
    read.insert(read.end(), more.begin(), more.end());
    ++parts;
  }
  EXPECT_EQ(parts, 4);
  EXPECT_EQ(read, whole);
  // After a movement the ledger does not hold (gone, or another business's): nothing.
  EXPECT_TRUE(ledger(day({{"first", 3}, {"afterId", 0}}))["rows"].empty());
}

class Counts : public Inventory {
 protected:
  // The shelf's own moves in the tables of steps below: "sell" sells units of
  // coffee, "void" voids the last sale, "receive" takes units in, "set" sets
  // the stock by hand. False for any other step.
  bool shelf_step(std::string_view what, std::int64_t units) {
    json payment = {{{"kind", "CASH"}, {"amount", 1000000}, {"payment_method_id", shop.cash}}};
    if (what == "sell") {
      json input = {{"lines", {{{"product_id", shop.coffee}, {"milli_qty", units * 1000}}}}, {"payments", payment}};
      last_sale = test::call_ok("pos_checkout", {{"input", input}})["id"];
    } else if (what == "void") {
      test::call_ok("sale_void", {{"id", last_sale}, {"reason", "devuelto"}});
    } else if (what == "receive") {
      move(shop.coffee, "IN", units * 1000);
    } else if (what == "set") {
      move(shop.coffee, "ADJUST", units * 1000);
    } else {
      return false;
    }
    return true;
  }
  json lines_of(std::int64_t count) { return test::call_ok("count_get", {{"id", count}})["items"]; }
  std::int64_t line_of(std::int64_t count, std::int64_t product) {
    for (const auto& l : lines_of(count))
      if (l["product_id"] == product) return l["id"].get<std::int64_t>();
    ADD_FAILURE() << "no line for product " << product;
    return 0;
  }

  json last_sale;
};

TEST_F(Counts, CreateSaveApply) {
  move(shop.sugar, "ADJUST", 38000);
  auto id = test::call_ok("count_create").get<std::int64_t>();
  json got = test::call_ok("count_get", {{"id", id}});
  json header = got["count"];
  EXPECT_EQ(header["status"], "OPEN");
  EXPECT_EQ(header["store_name"], "Principal");
  EXPECT_EQ(header["created_by_name"], "Luis Encargado");
  EXPECT_EQ(header["line_count"], 4);
  EXPECT_TRUE(header["applied_at"].is_null());
  EXPECT_TRUE(header["note"].is_null());
  EXPECT_EQ(header["reference"].get<std::string>().size(), 15u);
  // Active tracked products only, by name; no stock row reads as 0.
  EXPECT_EQ(names_of(got["items"]), (std::vector<std::string>{"Arroz", "Azúcar", "Café molido", "Harina"}));
  const json& sugar = got["items"][1];
  EXPECT_EQ(sugar["expected"], 38000);
  EXPECT_EQ(sugar["counted"], 38000);
  EXPECT_EQ(sugar["difference"], 0);

  std::int64_t sugar_line = line_of(id, shop.sugar);
  auto other = test::call_ok("count_create").get<std::int64_t>();
  std::int64_t foreign_line = line_of(other, shop.coffee);
  // The later pair wins; a line of another count, or of none, is left alone.
  EXPECT_TRUE(test::call_ok("count_save", {{"id", id},
                                           {"counted", {{sugar_line, 1}, {sugar_line, 40000}, {foreign_line, 99000},
                                                        {424242, 1}}}})
                  .is_null());
  got = test::call_ok("count_get", {{"id", id}});
  EXPECT_EQ(got["items"][1]["counted"], 40000);
  EXPECT_EQ(got["items"][1]["difference"], 2000);
  EXPECT_EQ(lines_of(other)[2]["counted"], 12500);
  // A negative count is stored as 0.
  test::call_ok("count_save", {{"id", other}, {"counted", {{line_of(other, shop.rice), -5000}}}});
  EXPECT_EQ(lines_of(other)[0]["counted"], 0);
  EXPECT_EQ(lines_of(other)[0]["difference"], -3000);

  EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), 1);
  EXPECT_EQ(stock_text(shop.store, shop.sugar), "40.000");
  EXPECT_EQ(admin().row("SELECT count(*) FROM inv.movements WHERE kind = 'COUNT'")[0].as<int>(), 1);
  auto movement = admin().row("SELECT kind, quantity::text, balance_after::text, reference_type, reference_id, note, "
                              "unit_cost IS NULL FROM inv.movements WHERE product_id = $1 ORDER BY id DESC LIMIT 1",
                              shop.sugar);
  EXPECT_EQ(movement[0].as<std::string>(), "COUNT");
  EXPECT_EQ(movement[1].as<std::string>(), "2.000");
  EXPECT_EQ(movement[2].as<std::string>(), "40.000");
  EXPECT_EQ(movement[3].as<std::string>(), "inventory_count");
  EXPECT_EQ(movement[4].as<std::int64_t>(), id);
  EXPECT_EQ(movement[5].as<std::string>(), "Conteo " + header["reference"].get<std::string>());
  EXPECT_TRUE(movement[6].as<bool>());
  auto audit = admin().row("SELECT verb, entity_type, entity_id, after::text FROM audit.events ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(audit[0].as<std::string>(), "inventory.count.applied");
  EXPECT_EQ(audit[1].as<std::string>(), "inventory_count");
  EXPECT_EQ(audit[2].as<std::string>(), str(id));
  EXPECT_EQ(json::parse(audit[3].as<std::string>()), json({{"lines", 1}}));
  header = test::call_ok("count_get", {{"id", id}})["count"];
  EXPECT_EQ(header["status"], "APPLIED");
  EXPECT_FALSE(header["applied_at"].is_null());
  EXPECT_EQ(admin().row("SELECT applied_by FROM inv.counts WHERE id = $1", id)[0].as<std::int64_t>(), shop.user);

  // Done once only; unknown counts are told apart.
  auto footprint = [] {
    return admin().row("SELECT (SELECT count(*) FROM inv.movements), (SELECT count(*) FROM audit.events), "
                       "(SELECT sum(counted)::text FROM inv.count_items)");
  };
  auto before = footprint();
  // Applied already: said with when and by whom.
  const std::string applied = " ya se aplicó el " + header["applied_at"].get<std::string>() + " por ";
  EXPECT_NE(test::call_refused("count_apply", {{"id", id}}).find(applied), std::string::npos);
  EXPECT_NE(test::call_refused("count_save", {{"id", id}, {"counted", {{sugar_line, 1}}}}).find(applied),
            std::string::npos);
  EXPECT_EQ(test::call_refused("count_apply", {{"id", 987654}}), kNotFound);
  EXPECT_EQ(test::call_refused("count_get", {{"id", 987654}}), kNotFound);
  EXPECT_EQ(test::call_refused("count_save", {{"id", 987654}, {"counted", json::array()}}), kNotFound);
  EXPECT_EQ(test::call_refused("count_save", {{"id", other}, {"counted", {{sugar_line, 1, 2}}}}),
            "command count_save invalid value for key counted.0: expected list");
  EXPECT_EQ(test::call_refused("count_save", {{"id", other}, {"counted", {{sugar_line, 1.5}}}}),
            "command count_save invalid value for key counted.0.1: expected integer");
  auto after = footprint();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i].as<std::string>(), before[i].as<std::string>());

  // The list holds every store's counts, newest first.
  admin().exec("INSERT INTO inv.counts (organization_id, store_id, reference, created_at) "
               "VALUES ($1, $2, 'SUC-1', now() + interval '1 minute')", shop.org, shop.branch);
  json list = test::call_ok("counts_list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["store_name"], "Sucursal");
  EXPECT_TRUE(list[0]["created_by_name"].is_null());
  EXPECT_EQ(list[0]["line_count"], 0);
  EXPECT_EQ(list[2]["id"], id);
}

// A count of the whole catalogue is read in pages by name, each going on
// after the last line of the one before; a search finds its lines by name
// (accents aside), SKU or barcode, in pages too; a save of one line reads
// back that line alone; and the count applies what its saves counted.
TEST_F(Counts, LinesInPagesFoundByCodeOrNameSavedOneByOne) {
  move(shop.rice, "ADJUST", 10000);
  auto id = test::call_ok("count_create").get<std::int64_t>();
  auto get = [&](json args) {
    args["id"] = id;
    return test::call_ok("count_get", args);
  };
  json first = get({{"limit", 3}});
  EXPECT_EQ(names_of(first["items"]), (std::vector<std::string>{"Arroz", "Azúcar", "Café molido"}));
  EXPECT_TRUE(first["more"].get<bool>());
  EXPECT_EQ(first["count"]["line_count"], 4);
  EXPECT_EQ(first["items"][2]["barcode"], "7460001");
  auto after = [](const json& item) { return json{{"afterName", item["name"]}, {"afterId", item["product_id"]}}; };
  json rest = get({{"limit", 3}, {"afterName", first["items"][2]["name"]}, {"afterId", first["items"][2]["product_id"]}});
  EXPECT_EQ(names_of(rest["items"]), (std::vector<std::string>{"Harina"}));
  EXPECT_FALSE(rest["more"].get<bool>());
  // How many lines are to be counted again comes with a list's first page only.
  EXPECT_EQ(first["recount"], 0);
  EXPECT_FALSE(rest.contains("recount"));
  // Without a limit every line, and nothing said about more.
  json whole = get(json::object());
  std::vector<std::string> keys;
  for (auto it = whole.begin(); it != whole.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "items", "recount"}));
  EXPECT_EQ(whole["items"].size(), 4u);
  // After the last product: nothing.
  json past_end = after(rest["items"][0]);
  past_end["limit"] = 3;
  EXPECT_TRUE(get(past_end)["items"].empty());

  struct {
    const char* q;
    std::vector<std::string> names;
  } searches[] = {
      {"7460001", {"Café molido"}}, {"xab-1", {"Café molido"}}, {" azucar ", {"Azúcar"}},
      {"ar", {"Arroz", "Azúcar", "Harina"}}, {"  ", {"Arroz", "Azúcar", "Café molido", "Harina"}}, {"nada", {}},
  };
  for (const auto& s : searches) EXPECT_EQ(names_of(get({{"q", s.q}, {"limit", 60}})["items"]), s.names) << s.q;
  json found = get({{"q", "ar"}, {"limit", 2}});
  EXPECT_TRUE(found["more"].get<bool>());
  json found_rest = after(found["items"][1]);
  found_rest["q"] = "ar";
  found_rest["limit"] = 2;
  EXPECT_EQ(names_of(get(found_rest)["items"]),
            (std::vector<std::string>{"Harina"}));

  // One line saved, then read back alone; then another.
  std::int64_t rice_line = line_of(id, shop.rice);
  std::int64_t coffee_line = line_of(id, shop.coffee);
  test::call_ok("count_save", {{"id", id}, {"counted", {{rice_line, 8000}}}});
  json read_back = get({{"lines", {rice_line}}});
  EXPECT_FALSE(read_back.contains("recount"));
  json rice = read_back["items"];
  ASSERT_EQ(rice.size(), 1u);
  EXPECT_EQ(rice[0]["counted"], 8000);
  EXPECT_EQ(rice[0]["difference"], -2000);
  EXPECT_FALSE(rice[0]["counted_at"].is_null());
  test::call_ok("count_save", {{"id", id}, {"counted", {{coffee_line, 13000}}}});
  EXPECT_EQ(names_of(get({{"lines", {rice_line, coffee_line}}})["items"]),
            (std::vector<std::string>{"Arroz", "Café molido"}));
  // The lines never saved move nothing.
  EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), 2);
  EXPECT_EQ(stock_text(shop.store, shop.rice), "8.000");
  EXPECT_EQ(stock_text(shop.store, shop.coffee), "13.000");
  EXPECT_EQ(stock_text(shop.store, shop.flour), "-0.500");
  EXPECT_EQ(get({{"limit", 60}})["recount"], 0);
}

// A list read in parts goes on after the product the last part showed, as
// it showed it: that product renamed to a later or an earlier name, or
// removed, between two parts, and no product is lost; kept once by its id,
// as the screens keep rows, each is listed once.
TEST_F(Counts, PagesGoOnAfterTheProductShownWhateverBecomesOfIt) {
  struct Change {
    const char* what;
    const char* sql;  // $1 the product the first part ended on
  };
  const Change changes[] = {
      {"renamed later", "UPDATE pos.products SET name = 'Zapote' WHERE id = $1"},
      {"renamed earlier", "UPDATE pos.products SET name = 'Aaa' WHERE id = $1"},
      {"removed", "DELETE FROM pos.products WHERE id = $1"},
  };
  // A list's product ids, part after part of one row, going on after the one given.
  using Part = std::function<json(const json& after_name, const json& after_id)>;
  auto rest_of = [](const Part& part, json name, json id) {
    std::vector<std::int64_t> ids;
    // A bound, so that a list that never ends fails instead of hanging.
    for (int n = 0; n < 10; ++n) {
      json rows = part(name, id);
      if (rows.empty()) break;
      ids.push_back(rows[0]["id"].get<std::int64_t>());
      name = rows[0]["name"];
      id = rows[0]["id"];
    }
    return ids;
  };
  for (const char* list : {"count", "stock"}) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(list) + ", " + change.what);
      SetUp();
      const std::int64_t count = test::call_ok("count_create").get<std::int64_t>();
      // Count lines go by their product's id and name; the stock list's rows are products.
      auto part = [&](std::int64_t size) -> Part {
        return [&, size, list](const json& name, const json& id) {
          if (std::string_view(list) == "stock")
            return test::call_ok("inventory_list", {{"first", size}, {"afterName", name}, {"afterId", id}})["rows"];
          json items = test::call_ok("count_get", {{"id", count}, {"limit", size}, {"afterName", name},
                                                   {"afterId", id}})["items"];
          for (auto& it : items) it["id"] = it["product_id"];
          return items;
        };
      };
      json first = part(2)(nullptr, nullptr);
      ASSERT_EQ(first.size(), 2u);
      ASSERT_EQ(first[1]["id"], shop.sugar);
      admin().exec(change.sql, shop.sugar);
      std::vector<std::int64_t> listed = {first[0]["id"].get<std::int64_t>(), shop.sugar};
      for (auto id : rest_of(part(1), first[1]["name"], first[1]["id"]))
        if (std::ranges::find(listed, id) == listed.end()) listed.push_back(id);
      EXPECT_EQ(listed, (std::vector<std::int64_t>{shop.rice, shop.sugar, shop.coffee, shop.flour}));
    }
  }
}

TEST_F(Counts, NothingCountedChangesNothing) {
  auto id = test::call_ok("count_create").get<std::int64_t>();
  EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), 0);
  EXPECT_EQ(admin().row("SELECT count(*) FROM inv.movements")[0].as<int>(), 0);
  auto audit = admin().row("SELECT verb, after::text FROM audit.events ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(audit[0].as<std::string>(), "inventory.count.applied");
  EXPECT_EQ(json::parse(audit[1].as<std::string>()), json({{"lines", 0}}));
}

// A quantity past what a stock figure holds (a barcode read into the field)
// is refused in words that give the range, in the user's language, and
// leaves nothing behind; so is a movement that would carry the stock past it.
TEST_F(Counts, QuantitiesOutOfRangeAreRefusedWithTheRange) {
  auto id = test::call_ok("count_create").get<std::int64_t>();
  std::int64_t sugar_line = line_of(id, shop.sugar);
  auto footprint = [] {
    return admin().row("SELECT (SELECT count(*) FROM inv.movements), (SELECT count(*) FROM audit.events), "
                       "(SELECT sum(counted)::text FROM inv.count_items), (SELECT sum(quantity)::text FROM inv.stock)");
  };
  auto before = footprint();
  for (std::int64_t milli : {std::int64_t{100'000'000'000'000}, std::int64_t{7'460'001'000'141'000}})
    EXPECT_EQ(test::call_refused("count_save", {{"id", id}, {"counted", {{sugar_line, 1000}, {sugar_line, milli}}}}),
              kCountRange) << milli;
  auto after = footprint();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i].as<std::string>(), before[i].as<std::string>()) << i;
  // The largest figure itself is a count.
  test::call_ok("count_save", {{"id", id}, {"counted", {{sugar_line, kMaxStockMilli}}}});
  EXPECT_EQ(lines_of(id)[1]["counted"], kMaxStockMilli);

  // Stock at the largest figure takes no more.
  EXPECT_EQ(move(shop.sugar, "ADJUST", kMaxStockMilli), kMaxStockMilli);
  before = footprint();
  EXPECT_EQ(test::call_refused("inventory_move", json{{"input", {{"product_id", shop.sugar}, {"kind", "IN"},
                                                                 {"milli_qty", 1}, {"note", nullptr}}}}),
            "La existencia quedaría fuera de lo que se puede guardar: entre -99,999,999,999.999 y 99,999,999,999.999.");
  after = footprint();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i].as<std::string>(), before[i].as<std::string>()) << i;

  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = kStockKeeper, .locale = "en"});
  EXPECT_EQ(test::call_refused("inventory_move", json{{"input", {{"product_id", shop.rice}, {"kind", "OUT"},
                                                                 {"milli_qty", 0}, {"note", nullptr}}}}),
            "The quantity must be between 0.001 and 99,999,999,999.999.");
}

// Sales between creating and applying a count stay sold: applying adds
// counted − expected to the stock as it is then, on every line, and the COUNT
// movement holds that difference. Expected 10, counted 9, then 2 sold: 7.
TEST_F(Counts, SalesWhileCountIsOpenAreKept) {
  move(shop.coffee, "ADJUST", 10000);
  move(shop.rice, "ADJUST", 10000);
  auto id = test::call_ok("count_create").get<std::int64_t>();
  test::call_ok("count_save", {{"id", id}, {"counted", {{line_of(id, shop.rice), 9000}}}});
  json sale = {{"lines", {{{"product_id", shop.coffee}, {"milli_qty", 2000}}, {{"product_id", shop.rice}, {"milli_qty", 2000}}}},
               {"payments", {{{"kind", "CASH"}, {"amount", 100000}, {"payment_method_id", shop.cash}}}}};
  test::call_ok("pos_checkout", {{"input", sale}});
  EXPECT_EQ(stock_text(shop.store, shop.coffee), "8.000");
  EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), 1);
  EXPECT_EQ(stock_text(shop.store, shop.coffee), "8.000");
  EXPECT_EQ(stock_text(shop.store, shop.rice), "7.000");
  auto movement = admin().row("SELECT quantity::text, balance_after::text FROM inv.movements "
                              "WHERE kind = 'COUNT' AND product_id = $1", shop.rice);
  EXPECT_EQ(movement[0].as<std::string>(), "-1.000");
  EXPECT_EQ(movement[1].as<std::string>(), "7.000");
}

// A line's expected figure is the stock when its counted figure is saved, so
// whichever comes first, the count or the sales, applying ends at the shelf
// figure less what sold after counting; what was corrected since (another
// count applied, the stock set by hand) is not corrected again. Each case
// starts at a stock of 36 with two counts created at once; "sell" sells
// units, "void" voids the last sale, "receive" takes units in, "set" sets the
// stock by hand, "count" saves the shelf figure of that moment on the first
// count, "other" on the second, "apply other" applies the second.
TEST_F(Counts, MovementsBeforeOrAfterCountingAreNotTakenTwice) {
  struct Step {
    const char* what;
    std::int64_t units = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t expected;  // the first count's line expected figure at the end, units
    std::int64_t applied;   // the stock after applying the first count, units
  };
  const Case cases[] = {
      {"sold, then counted", {{"sell", 2}, {"count", 34}}, 34, 34},
      {"counted, then sold", {{"count", 34}, {"sell", 2}}, 36, 32},
      {"sold, counted, sold", {{"sell", 1}, {"count", 34}, {"sell", 1}}, 35, 33},
      // Saved again with the same figure: still counted when it was first.
      {"counted, sold, saved again", {{"count", 36}, {"sell", 2}, {"count", 36}}, 36, 34},
      // A new figure is a new count of the shelf.
      {"counted, sold, recounted", {{"count", 36}, {"sell", 2}, {"count", 33}}, 34, 33},
      // The creation figure typed after sales is still a count: 2 found.
      {"sold, then counted at the old figure", {{"sell", 2}, {"count", 36}}, 34, 36},
      // Real movements of the shelf after counting stay.
      {"counted, then received", {{"count", 34}, {"receive", 5}}, 36, 39},
      {"counted, sold, sale voided", {{"count", 34}, {"sell", 2}, {"void"}}, 36, 34},
      // Corrections after counting are not made twice.
      {"counted in both counts, the other applied", {{"count", 34}, {"other", 34}, {"apply other"}}, 36, 34},
      {"counted, then set by hand", {{"count", 33}, {"set", 33}}, 36, 33},
      {"set by hand, then counted", {{"set", 33}, {"count", 33}}, 33, 33},
      {"counted, the other applied, sold", {{"count", 34}, {"other", 34}, {"apply other"}, {"sell", 1}}, 36, 33},
      // Saved again after a correction, with a new figure or the same one: a
      // new count of the shelf, from the corrected stock.
      {"counted, set by hand, recounted", {{"count", 34}, {"set", 35}, {"count", 33}}, 35, 33},
      {"counted, set by hand, saved again", {{"count", 34}, {"set", 35}, {"count", 34}}, 35, 34},
  };
  json sale_payment = {{{"kind", "CASH"}, {"amount", 1000000}, {"payment_method_id", shop.cash}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    move(shop.coffee, "ADJUST", 36000);
    auto id = test::call_ok("count_create").get<std::int64_t>();
    auto other = test::call_ok("count_create").get<std::int64_t>();
    std::int64_t line = line_of(id, shop.coffee);
    std::int64_t other_line = line_of(other, shop.coffee);
    for (const auto& step : c.steps) {
      std::string_view what = step.what;
      if (shelf_step(what, step.units)) {
        continue;
      } else if (what == "apply other") {
        test::call_ok("count_apply", {{"id", other}});
      } else {
        bool mine = what == "count";
        test::call_ok("count_save", {{"id", mine ? id : other}, {"counted", {{mine ? line : other_line, step.units * 1000}}}});
      }
    }
    json item;
    for (const auto& l : lines_of(id))
      if (l["id"] == line) item = l;
    // The screen shows the stock of now beside the expected figure.
    EXPECT_EQ(item["expected"], c.expected * 1000);
    std::string before = stock_text(shop.store, shop.coffee);
    EXPECT_EQ(item["stock"], to_thousandths(before.c_str()));
    EXPECT_FALSE(item["counted_at"].is_null());
    EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), before == str(c.applied) + ".000" ? 0 : 1);
    EXPECT_EQ(stock_text(shop.store, shop.coffee), str(c.applied) + ".000");
  }
  // A line nobody counted keeps the creation figure and moves nothing.
  move(shop.rice, "ADJUST", 10000);
  auto id = test::call_ok("count_create").get<std::int64_t>();
  test::call_ok("pos_checkout", {{"input", {{"lines", {{{"product_id", shop.rice}, {"milli_qty", 2000}}}},
                                            {"payments", sale_payment}}}});
  json rice;
  for (const auto& l : lines_of(id))
    if (l["product_id"] == shop.rice) rice = l;
  EXPECT_EQ(rice["expected"], 10000);
  EXPECT_EQ(rice["stock"], 8000);
  EXPECT_TRUE(rice["counted_at"].is_null());
  EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), 0);
  EXPECT_EQ(stock_text(shop.store, shop.rice), "8.000");
}

// The newest look at a shelf wins. A line counted (A, on the first count)
// whose shelf was looked at again after it (the stock set by hand, even to
// the level it had, or a line counted later on the second count, B, and
// applied first) moves nothing and is marked to be counted again; any other
// counted line ends at its figure plus the sales, receipts and voids since it
// was counted. Before each application the line shows what it will move.
// Each case starts at a stock of 36 with the two counts created at once.
TEST_F(Counts, TheNewestLookAtAShelfWins) {
  struct Step {
    const char* what;
    std::int64_t units = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t left;        // stock at the end, units
    const char* recount;      // the counts whose line was left to be counted again
  };
  const Case cases[] = {
      // Four bottles broke after counting and the stock was set to 30.
      {"counted, set lower by hand", {{"count", 34}, {"set", 30}, {"apply"}}, 30, "A"},
      {"counted, sold, set lower by hand, sold, voided",
       {{"count", 34}, {"sell", 1}, {"set", 30}, {"sell", 2}, {"void"}, {"apply"}}, 30, "A"},
      // A box found after counting.
      {"counted, set higher by hand", {{"count", 34}, {"receive", 5}, {"set", 46}, {"sell", 1}, {"apply"}}, 45, "A"},
      // Looking is enough: setting the level it already had moves nothing but is a look.
      {"counted, set by hand to the level on hand", {{"count", 34}, {"set", 36}, {"apply"}}, 36, "A"},
      // Two counts of the shelf: the later look wins in either order.
      {"counted twice, the later applied first",
       {{"count", 32}, {"sell", 1}, {"other", 31}, {"receive", 2}, {"apply other"}, {"apply"}}, 33, "A"},
      {"counted twice, the earlier applied first",
       {{"count", 32}, {"sell", 1}, {"other", 31}, {"receive", 2}, {"apply"}, {"apply other"}}, 33, ""},
      {"counted twice, a sale and a void between the applications",
       {{"count", 32}, {"other", 31}, {"apply"}, {"sell", 3}, {"void"}, {"sell", 1}, {"apply other"}}, 30, ""},
      // The later count found what the record said.
      {"counted, a later count at the figure on hand applied first",
       {{"count", 34}, {"other", 36}, {"apply other"}, {"apply"}}, 36, "A"},
      {"counted, a later count at the figure on hand applied after",
       {{"count", 34}, {"other", 36}, {"apply"}, {"apply other"}}, 36, ""},
      // A later count not applied yet is not a look of record: it may never be.
      {"counted, a later count left open", {{"count", 34}, {"other", 33}, {"sell", 1}, {"apply"}}, 33, ""},
      // Counted on the second count first: its application is taken back by the later look.
      {"counted on the other first, the other applied, then this one",
       {{"other", 35}, {"count", 33}, {"apply other"}, {"sell", 1}, {"apply"}}, 32, ""},
      // Counted again after being left: a new look, counted from the stock then.
      {"counted, set by hand, counted again at the same figure",
       {{"count", 34}, {"set", 30}, {"sell", 1}, {"count", 34}, {"sell", 1}, {"apply"}}, 33, ""},
  };
  admin().exec("DELETE FROM inv.stock");  // every level from the ledger
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    move(shop.coffee, "ADJUST", 36000);
    const std::int64_t counts[] = {test::call_ok("count_create").get<std::int64_t>(),
                                   test::call_ok("count_create").get<std::int64_t>()};
    const std::int64_t lines[] = {line_of(counts[0], shop.coffee), line_of(counts[1], shop.coffee)};
    auto item = [&](int k) {
      for (const auto& l : lines_of(counts[k]))
        if (l["id"] == lines[k]) return l;
      return json();
    };
    for (const auto& step : c.steps) {
      std::string_view what = step.what;
      SCOPED_TRACE(std::string(what) + " " + str(step.units));
      if (shelf_step(what, step.units)) {
        continue;
      } else if (what == "apply" || what == "apply other") {
        int k = what == "apply" ? 0 : 1;
        json shown = item(k);
        std::int64_t before = to_thousandths(stock_text(shop.store, shop.coffee).c_str());
        EXPECT_EQ(shown["stock"], before);
        std::int64_t changed = test::call_ok("count_apply", {{"id", counts[k]}}).get<std::int64_t>();
        std::int64_t moved = to_thousandths(stock_text(shop.store, shop.coffee).c_str()) - before;
        // The screen said what the application moved.
        EXPECT_EQ(shown["difference"], moved);
        EXPECT_EQ(changed, moved != 0 ? 1 : 0);
        json after = item(k);
        EXPECT_EQ(after["recount"], shown["recount"]);
        EXPECT_EQ(after["difference"], moved);
        if (shown["recount"].get<bool>()) {
          EXPECT_EQ(moved, 0);
        }
      } else {
        int k = what == "count" ? 0 : 1;
        test::call_ok("count_save", {{"id", counts[k]}, {"counted", {{lines[k], step.units * 1000}}}});
      }
    }
    EXPECT_EQ(stock_text(shop.store, shop.coffee), str(c.left) + ".000");
    std::string recount;
    for (int k = 0; k < 2; ++k)
      if (item(k)["recount"].get<bool>()) recount += k == 0 ? "A" : "B";
    EXPECT_EQ(recount, c.recount);
  }
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

// A count applied by someone working in another store adjusts the count's store.
TEST_F(Counts, AppliesToItsOwnStore) {
  auto id = test::call_ok("count_create").get<std::int64_t>();
  test::call_ok("count_save", {{"id", id}, {"counted", {{line_of(id, shop.coffee), 20000}}}});
  log_in(shop, kStockKeeper, shop.branch);
  EXPECT_EQ(test::call_ok("count_apply", {{"id", id}}), 1);
  EXPECT_EQ(stock_text(shop.store, shop.coffee), "20.000");
  EXPECT_EQ(stock_text(shop.branch, shop.coffee), "7.000");
}

// Checkouts running while a count is applied: nothing deadlocks, and every
// stock row still equals the sum of its ledger.
TEST_F(Counts, AppliedWhileCheckoutsRun) {
  admin().exec("DELETE FROM inv.stock");
  std::vector<std::int64_t> products = {shop.coffee, shop.rice, shop.sugar, shop.flour};
  for (auto p : products) move(p, "IN", 500000);
  auto id = test::call_ok("count_create").get<std::int64_t>();
  json pairs = json::array();
  for (const auto& l : lines_of(id)) pairs.push_back({l["id"], 400000 + l["product_id"].get<std::int64_t>() % 7});
  test::call_ok("count_save", {{"id", id}, {"counted", pairs}});

  // Each sale takes the products in an order of its own.
  std::vector<std::future<Outcome>> pending;
  for (std::size_t i = 0; i < 24; ++i) {
    json lines = json::array();
    for (std::size_t k = 0; k < products.size(); ++k)
      lines.push_back({{"product_id", products[(k + i) % products.size()]}, {"milli_qty", 1000}});
    json input = {{"lines", lines}, {"payments", {{{"kind", "CASH"}, {"amount", 23500}, {"payment_method_id", shop.cash}}}}};
    pending.push_back(test::send_command("pos_checkout", {{"input", input}}));
    if (i == 8) pending.push_back(test::send_command("count_apply", {{"id", id}}));
  }
  for (auto& f : pending) {
    Outcome o = f.get();
    EXPECT_TRUE(o.ok) << o.error;
  }
  auto mismatched = admin().exec(
      "SELECT s.product_id, s.quantity::text, (SELECT sum(m.quantity) FROM inv.movements m "
      "WHERE m.store_id = s.store_id AND m.product_id = s.product_id)::text AS ledger FROM inv.stock s "
      "WHERE s.quantity IS DISTINCT FROM (SELECT sum(m.quantity) FROM inv.movements m "
      "WHERE m.store_id = s.store_id AND m.product_id = s.product_id) "
      "   OR s.quantity IS DISTINCT FROM (SELECT m.balance_after FROM inv.movements m "
      "WHERE m.store_id = s.store_id AND m.product_id = s.product_id ORDER BY m.id DESC LIMIT 1)");
  EXPECT_EQ(mismatched.size(), 0u);
  EXPECT_EQ(admin().row("SELECT count(*) FROM inv.movements WHERE kind = 'COUNT'")[0].as<int>(), 4);
  EXPECT_EQ(admin().row("SELECT count(*) FROM inv.movements WHERE kind = 'SALE'")[0].as<int>(), 96);
}

// Corrections of one shelf made at once, in every order they may commit:
// two counts that found 34 of 36 and the stock set to 34 by hand leave 34;
// the two counts and a sale of one made after counting leave 33.
TEST_F(Counts, CorrectionsAtOnceAreMadeOnce) {
  struct Race {
    const char* name;
    const char* third;   // "set" or "sell"
    std::int64_t left;   // units
  };
  const Race races[] = {{"two counts and the stock set by hand", "set", 34}, {"two counts and a sale", "sell", 33}};
  json payment = {{{"kind", "CASH"}, {"amount", 1000000}, {"payment_method_id", shop.cash}}};
  admin().exec("DELETE FROM inv.stock");
  for (int round = 0; round < 6; ++round) {
    for (const auto& race : races) {
      SCOPED_TRACE(std::string(race.name) + ", round " + str(round));
      move(shop.coffee, "ADJUST", 36000);
      std::vector<std::pair<const char*, json>> commands;
      for (int k = 0; k < 2; ++k) {
        auto id = test::call_ok("count_create").get<std::int64_t>();
        test::call_ok("count_save", {{"id", id}, {"counted", {{line_of(id, shop.coffee), 34000}}}});
        commands.push_back({"count_apply", {{"id", id}}});
      }
      if (std::string_view(race.third) == "set")
        commands.push_back({"inventory_move", {{"input", {{"product_id", shop.coffee}, {"kind", "ADJUST"},
                                                          {"milli_qty", 34000}, {"note", nullptr}}}}});
      else
        commands.push_back({"pos_checkout", {{"input", {{"lines", {{{"product_id", shop.coffee}, {"milli_qty", 1000}}}},
                                                        {"payments", payment}}}}});
      std::rotate(commands.begin(), commands.begin() + round % 3, commands.end());
      std::vector<std::future<Outcome>> pending;
      for (const auto& [name, args] : commands) pending.push_back(test::send_command(name, args));
      for (auto& f : pending) {
        Outcome o = f.get();
        EXPECT_TRUE(o.ok) << o.error;
      }
      EXPECT_EQ(stock_text(shop.store, shop.coffee), str(race.left) + ".000");
    }
  }
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

// Looks at one shelf applied at once, in every order they may commit: two
// counts that found 34 and then 31 of 36, with the stock set to 30 by hand
// (the newest look) or a sale of one made after both were counted: 30
// either way, and nothing done twice.
TEST_F(Counts, TheNewestLookWinsWhateverCommitsFirst) {
  struct Race {
    const char* name;
    const char* third;  // "set" or "sell"
  };
  const Race races[] = {{"two counts and the stock set by hand", "set"}, {"two counts and a sale", "sell"}};
  json payment = {{{"kind", "CASH"}, {"amount", 1000000}, {"payment_method_id", shop.cash}}};
  admin().exec("DELETE FROM inv.stock");
  for (int round = 0; round < 6; ++round) {
    for (const auto& race : races) {
      SCOPED_TRACE(std::string(race.name) + ", round " + str(round));
      move(shop.coffee, "ADJUST", 36000);
      std::vector<std::pair<const char*, json>> commands;
      for (std::int64_t found : {34000, 31000}) {
        auto id = test::call_ok("count_create").get<std::int64_t>();
        test::call_ok("count_save", {{"id", id}, {"counted", {{line_of(id, shop.coffee), found}}}});
        commands.push_back({"count_apply", {{"id", id}}});
      }
      if (std::string_view(race.third) == "set")
        commands.push_back({"inventory_move", {{"input", {{"product_id", shop.coffee}, {"kind", "ADJUST"},
                                                          {"milli_qty", 30000}, {"note", nullptr}}}}});
      else
        commands.push_back({"pos_checkout", {{"input", {{"lines", {{{"product_id", shop.coffee}, {"milli_qty", 1000}}}},
                                                        {"payments", payment}}}}});
      if (round % 2) std::swap(commands[0], commands[1]);
      std::rotate(commands.begin(), commands.begin() + round % 3, commands.end());
      std::vector<std::future<Outcome>> pending;
      for (const auto& [name, args] : commands) pending.push_back(test::send_command(name, args));
      for (auto& f : pending) {
        Outcome o = f.get();
        EXPECT_TRUE(o.ok) << o.error;
      }
      EXPECT_EQ(stock_text(shop.store, shop.coffee), "30.000");
    }
  }
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

std::int64_t deadlocks_logged() {
  std::string log = test::read_text(TestCluster::shared().state()->paths().logs / "postgres.log");
  std::int64_t found = 0;
  for (auto at = log.find("deadlock detected"); at != std::string::npos; at = log.find("deadlock detected", at + 1))
    ++found;
  return found;
}

// A product deleted while tills sell it, its stock is moved and counted and a
// new count takes it in, for a bounded time: every command takes the product
// before its stock rows, so nothing deadlocks, and each one does its work or
// gives its own refusal (the delete once a sale went in; a sale or a movement
// once the product is gone), never the internal error.
TEST_F(Inventory, ProductDeleteRacingSalesAndMovesOfIt) {
  std::vector<std::string> permissions = kStockKeeper;
  permissions.push_back("org.products.manage");
  log_in(shop, permissions);
  admin().exec("DELETE FROM inv.stock");
  const std::int64_t deadlocks_before = deadlocks_logged();
  const std::map<std::string, std::vector<std::string>> refusals_allowed = {
      {"product_delete", {"No se puede eliminar un producto con ventas. Desactívalo en su lugar."}},
      {"pos_checkout", {"ya no está a la venta"}},
      {"inventory_move", {kNotFound}},
      {"count_apply", {}},
      {"count_create", {}},
  };
  json payment = {{{"kind", "CASH"}, {"amount", 1000000}, {"payment_method_id", shop.cash}}};
  std::map<std::string, int> answers;
  int rounds = 0;
  const auto until = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
  while (rounds < 16 && std::chrono::steady_clock::now() < until) {
    auto product = admin().write([&](pqxx::work& tx) {
      return test::insert_product(tx, {.org = shop.org, .name = "Pan " + str(rounds), .price = "10.00"});
    });
    move(product, "IN", 100000);
    auto count = test::call_ok("count_create").get<std::int64_t>();
    auto line = admin().id("SELECT id FROM inv.count_items WHERE count_id = $1 AND product_id = $2", count, product);
    test::call_ok("count_save", {{"id", count}, {"counted", {{line, 90000}}}});
    auto moved = [&](const char* kind, std::int64_t milli) {
      return json{{"input", {{"product_id", product}, {"kind", kind}, {"milli_qty", milli}, {"note", nullptr}}}};
    };
    json sale = {{"input", {{"lines", {{{"product_id", product}, {"milli_qty", 1000}}}}, {"payments", payment}}}};
    std::vector<std::pair<std::string, json>> commands = {
        {"product_delete", {{"id", product}}}, {"pos_checkout", sale},       {"inventory_move", moved("IN", 5000)},
        {"inventory_move", moved("ADJUST", 50000)}, {"count_apply", {{"id", count}}}, {"inventory_move", moved("OUT", 1000)},
        {"pos_checkout", sale},       {"count_create", json::object()}};
    std::rotate(commands.begin(), commands.begin() + rounds % static_cast<int>(commands.size()), commands.end());
    std::vector<std::pair<std::string, std::future<Outcome>>> pending;
    for (const auto& [name, args] : commands) pending.emplace_back(name, test::send_command(name, args));
    for (auto& [name, f] : pending) {
      Outcome o = f.get();
      if (o.ok) {
        ++answers[name + ": ok"];
        continue;
      }
      ++answers[name + ": " + o.error];
      bool allowed = false;
      for (const auto& text : refusals_allowed.at(name)) allowed = allowed || o.error.find(text) != std::string::npos;
      EXPECT_TRUE(allowed) << name << ": " << o.error;
    }
    ++rounds;
  }
  for (const auto& [what, times] : answers) std::printf("  %d x %s\n", times, what.c_str());
  std::fflush(stdout);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(deadlocks_logged(), deadlocks_before);
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

}  // namespace
