// Products and categories through the dispatcher, as the catalogue screens
// call them: saving with its checks and audit trail, opening stock through the
// ledger, the list's filters and pages, deleting, who sees the cost, and ids
// that belong to no product or category of the business; the figures of the
// shop its figure fields are judged by.
#include <gtest/gtest.h>

#include <tuple>

#include "commands/figures_sql.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/plain_figures.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TestCluster;

namespace {

const std::vector<std::string> kManager = {"org.products.view", "org.products.manage", "org.products.cost.view",
                                           "org.categories.manage", "org.sales.create"};
// A cashier who may also keep products, but not see what they cost.
const std::vector<std::string> kClerk = {"org.products.view", "org.products.manage", "org.sales.create"};

// Concatenates text n times, giving empty for n of 0 or less. The tests pass the two-byte letters
// "é" and "ñ", so a limit that accepts 160 and refuses 161 is counted in characters, not bytes.
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Each test starts from wiped data with two businesses: the signed-in one, with a store and the
// user, and a second one whose category and product must stay out of reach. Helpers call the
// dispatcher as the screens do, while column, audit_count and verbs read the database over the
// admin connection to check what was really stored.
class CatalogTest : public ::testing::Test {
 protected:
  // The cluster is shared by every test, so SetUp resets its data before inserting anything.
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;
  std::int64_t org = 0, store = 0, user = 0;
  // Ids in the second business; calls made while signed in to org must answer them as unknown.
  std::int64_t other_org = 0, other_category = 0, other_product = 0;

  void SetUp() override {
    cluster.reset_data();
    // The fixture rows are committed before signing in, so the dispatcher's calls can see them.
    pqxx::work tx(admin.connection());
    org = test::insert_business(tx, {.name = "Colmado Doña Rosa", .slug = "rosa"});
    store = test::insert_store(tx, {.org = org, .name = "Principal", .code = "PRIN"});
    user = test::insert_user(tx, {.email = "rosa@rosa.do", .name = "Rosa"});
    other_org = test::insert_business(tx, {.name = "Otra Tienda", .slug = "otra"});
    other_category = test::insert_category(tx, {.org = other_org, .name = "Ajena"});
    other_product = test::insert_product(tx, {.org = other_org, .name = "Ajeno", .sku = "OTRO1", .price = "10"});
    tx.commit();
    // Tests that need other permissions or business settings call login again with their own list.
    login(kManager);
  }
  void TearDown() override { test::sign_out(); }

  // The same user, business and store each time; only permissions and settings vary. The settings
  // are where a default tax_rate comes from in SaveChecksAndNormalisesWhatIsTyped.
  void login(std::vector<std::string> permissions, json settings = json::object()) {
    test::sign_in({.user = user, .org = org, .store = store, .permissions = std::move(permissions),
                   .settings = std::move(settings)});
  }

  // Used both to create and to update: an input without "id" creates, and the call's result is
  // read as the product id.
  std::int64_t save(json input) { return call_ok("product_save", {{"input", std::move(input)}}).get<std::int64_t>(); }
  // Returns the refusal message, which the tests compare word for word.
  std::string refused(json input) { return call_refused("product_save", {{"input", std::move(input)}}); }
  json get(std::int64_t id) { return call_ok("product_get", {{"id", id}}); }
  json list(json args) { return call_ok("products_list", std::move(args)); }
  std::int64_t category(json input) {
    return call_ok("category_save", {{"input", std::move(input)}}).get<std::int64_t>();
  }

  // Reads an expression of the stored row as text, bypassing the dispatcher, so numeric scales
  // show: a price sent as 31000 reads "310.00", a min_stock "0.000". The expression is pasted into
  // the SQL, so only literals from these tests go there.
  std::string column(std::int64_t id, const std::string& expr) {
    return admin.row("SELECT (" + expr + ")::text FROM pos.products WHERE id = $1", id)[0].as<std::string>();
  }
  // entity_id is matched against the id's decimal text.
  std::int64_t audit_count(const std::string& entity, std::int64_t id) {
    return admin.id("SELECT count(*) FROM audit.events WHERE entity_type = $1 AND entity_id = $2", entity,
                    std::to_string(id));
  }
  // Ordered by event id, so the list shows the order in which events were written, and the tests
  // compare it exactly.
  std::vector<std::string> verbs(const std::string& entity, std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& row : admin.exec("SELECT verb FROM audit.events WHERE entity_type = $1 AND entity_id = $2 "
                                      "ORDER BY id",
                                      entity, std::to_string(id)))
      out.push_back(row[0].as<std::string>());
    return out;
  }
  // Keeps the page's item order, so comparisons also check the sorting.
  std::vector<std::string> names(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["name"].get<std::string>());
    return out;
  }
};

// Creating with initial_stock writes one INITIAL ledger movement and a stock figure; later saves
// only add audit events, never movements.
TEST_F(CatalogTest, CreateWithOpeningStockThenEditRecordsThePriceChange) {
  auto cat = category({{"name", "Bebidas"}, {"color", "#0f766e"}});
  // Money goes in as integer hundredths and quantities as thousandths: price 5000 is stored 50.00,
  // cost 3500 becomes unit_cost 35.00, and initial_stock 24000 a quantity of 24.000. With no
  // tax_rate and no settings, 18 is used, and unit falls back to "UND".
  auto id = save({{"name", "  Café Santo Domingo 1 lb "}, {"price", 5000}, {"cost", 3500}, {"sku", "caf-1"},
                  {"barcode", "7460001"}, {"category_id", cat}, {"initial_stock", 24000}, {"min_stock", 5000}});
  json p = get(id);
  EXPECT_EQ(p["name"], "Café Santo Domingo 1 lb");
  EXPECT_EQ(p["stock"], 24000);
  EXPECT_EQ(p["cost"], 3500);
  EXPECT_EQ(p["tax_rate"], 18.0);
  EXPECT_EQ(p["unit"], "UND");
  EXPECT_EQ(p["category_name"], "Bebidas");
  EXPECT_EQ(p["category_color"], "#0f766e");
  // Field order is the record's own.
  std::vector<std::string> keys;
  // The check passes only if the json type keeps keys in insertion order; a key-sorted object
  // would start with "barcode".
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "sku", "barcode", "category_id", "category_name",
                                            "category_color", "description", "cost", "price", "tax_rate",
                                            "tax_included", "unit", "track_stock", "sells_loose", "min_stock",
                                            "is_active", "stock"}));
  // The ledger row points back to the product through reference_type and reference_id and records
  // the signed-in user.
  auto moves = admin.exec("SELECT kind, quantity::text, unit_cost::text, reference_type, reference_id, user_id "
                          "FROM inv.movements WHERE product_id = $1",
                          id);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0][0].as<std::string>(), "INITIAL");
  EXPECT_EQ(moves[0][1].as<std::string>(), "24.000");
  EXPECT_EQ(moves[0][2].as<std::string>(), "35.00");
  EXPECT_EQ(moves[0][3].as<std::string>(), "product");
  EXPECT_EQ(moves[0][4].as<std::int64_t>(), id);
  EXPECT_EQ(moves[0][5].as<std::int64_t>(), user);

  // The edit starts from the whole get result, read-only fields such as stock and category_name
  // included, and product_save accepts them.
  json edit = p;
  edit["name"] = "Café Santo Domingo";
  edit["initial_stock"] = 9000;  // ignored on update
  // Only the name changes here, which yields product.updated alone.
  save(edit);
  EXPECT_EQ(verbs("product", id), (std::vector<std::string>{"product.created", "product.updated"}));
  edit["price"] = 5500;
  // A price change writes product.price_changed ahead of product.updated in the same save.
  save(edit);
  EXPECT_EQ(verbs("product", id), (std::vector<std::string>{"product.created", "product.updated",
                                                            "product.price_changed", "product.updated"}));
  // The event's before and after hold only the price, as text with two decimals: 5000 gives
  // "50.00", 5500 gives "55.00".
  auto change = admin.row("SELECT before::text, after::text FROM audit.events WHERE verb = 'product.price_changed' "
                          "AND entity_id = $1",
                          std::to_string(id));
  EXPECT_EQ(nlohmann::json::parse(change[0].as<std::string>()), nlohmann::json({{"price", "50.00"}}));
  EXPECT_EQ(nlohmann::json::parse(change[1].as<std::string>()), nlohmann::json({{"price", "55.00"}}));
  // Stock stays 24000 and the movement count stays 1, so the initial_stock of 9000 sent with the
  // update had no effect.
  EXPECT_EQ(get(id)["stock"], 24000);
  EXPECT_EQ(get(id)["price"], 5500);
  EXPECT_EQ(admin.id("SELECT count(*) FROM inv.movements WHERE product_id = $1", id), 1);

  // Untracked, or nothing to open with: no movement and no stock row.
  for (json extra : {json{{"track_stock", false}, {"initial_stock", 5000}}, json{{"initial_stock", 0}}}) {
    json input = {{"name", "Servicio"}, {"price", 100}};
    input.update(extra);
    // Both iterations save the name "Servicio", so product names need not be unique.
    auto other = save(input);
    // get reports 0 even though no inv.stock row exists.
    EXPECT_EQ(get(other)["stock"], 0);
    EXPECT_EQ(admin.id("SELECT count(*) FROM inv.stock WHERE product_id = $1", other), 0);
  }
}

// No refused save leaves a row, as the count after the refusals checks; the accepted save after it
// shows which fields are cut or cleared instead of refused.
TEST_F(CatalogTest, SaveChecksAndNormalisesWhatIsTyped) {
  const std::string required = "Completa los campos obligatorios.";
  // A name of spaces only is empty once trimmed.
  EXPECT_EQ(refused({{"name", "   "}, {"price", 100}}), required);
  EXPECT_EQ(refused({{"name", repeat("é", 161)}, {"price", 100}}), "No puede tener más de 160 caracteres.");
  EXPECT_EQ(refused({{"name", "Pan"}, {"price", -1}}), "No puede ser menor que 0.");
  EXPECT_EQ(refused({{"name", "Pan"}, {"price", 1}, {"cost", -1}}), "No puede ser menor que 0.");
  EXPECT_EQ(refused({{"name", "Pan"}, {"price", 1}, {"tax_rate", 1000}}), "No puede ser mayor que 999.99.");
  // 999.995 exceeds the limit by less than a cent and is still refused.
  EXPECT_EQ(refused({{"name", "Pan"}, {"price", 1}, {"tax_rate", 999.995}}), "No puede ser mayor que 999.99.");
  // A category of another business is refused as an invalid value, not as not found.
  EXPECT_EQ(refused({{"name", "Pan"}, {"price", 1}, {"category_id", other_category}}),
            "El valor seleccionado no es válido.");
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.products WHERE organization_id = $1", org), 0);

  // Unlike price and cost, these fields are corrected rather than refused: the 70-character SKU is
  // cut to 60, a blank unit becomes "UND", a min_stock of -5000 becomes 0, and a blank barcode is
  // stored as NULL.
  auto long_name = save({{"name", repeat("é", 160)}, {"price", 100}, {"sku", repeat("s", 70)}, {"unit", "  "},
                         {"min_stock", -5000}, {"barcode", "  "}});
  EXPECT_EQ(column(long_name, "char_length(sku)"), "60");
  EXPECT_EQ(column(long_name, "unit"), "UND");
  EXPECT_EQ(column(long_name, "min_stock"), "0.000");
  EXPECT_EQ(column(long_name, "barcode IS NULL"), "true");

  // One tax case: the tax_rate sent, the business settings to sign in with, and the stored rate as
  // text.
  struct Rate {
    json input;
    json settings;
    const char* stored;
  };
  // Traced: 0 is kept even with a setting of 16, so zero is not treated as missing; null takes a
  // numeric setting of 16 but ignores the string "16" and falls back to 18; 18.125 is stored as
  // 18.12, 8.5 as 8.50.
  const Rate rates[] = {
      {0, {{"tax_rate", 16}}, "0.00"},      {nullptr, json::object(), "18.00"},
      {nullptr, {{"tax_rate", 16}}, "16.00"}, {nullptr, {{"tax_rate", "16"}}, "18.00"},
      {18.125, json::object(), "18.12"},    {nullptr, {{"tax_rate", 8.5}}, "8.50"},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.input.dump() + " " + r.settings.dump());
    // Signing in again is what changes the settings each case is saved under.
    login(kManager, r.settings);
    auto id = save({{"name", "Tasa " + r.input.dump() + r.settings.dump()}, {"price", 100}, {"tax_rate", r.input}});
    EXPECT_EQ(column(id, "tax_rate"), r.stored);
  }
}

// SKUs are trimmed and compared without case, barcodes exactly, and uniqueness holds within one
// business only.
TEST_F(CatalogTest, SkuIgnoresCaseBarcodeDoesNotAndNeitherCrossesBusinesses) {
  auto first = save({{"name", "Arroz"}, {"price", 100}, {"sku", "ab1"}, {"barcode", "X-1"}});
  // " AB1 " clashes with "ab1" once trimmed and compared without case.
  EXPECT_EQ(refused({{"name", "Otro"}, {"price", 100}, {"sku", " AB1 "}}), "Ya existe un producto con ese SKU.");
  EXPECT_EQ(refused({{"name", "Otro"}, {"price", 100}, {"barcode", "X-1"}}),
            "Ya existe un producto con ese código de barras.");
  // "x-1" is accepted beside "X-1", since barcodes compare with case.
  save({{"name", "Otro"}, {"price", 100}, {"barcode", "x-1"}});
  // Re-saving the first product with its own SKU in another case does not clash with itself, and
  // the new case is what gets stored.
  save({{"id", first}, {"name", "Arroz"}, {"price", 100}, {"sku", "AB1"}, {"barcode", "X-1"}});
  // "otro1" differs only in case from the other business's "OTRO1", yet is accepted.
  save({{"name", "Como el ajeno"}, {"price", 100}, {"sku", "otro1"}});
  EXPECT_EQ(column(first, "sku"), "AB1");
}

// 32 products: 26 named "Refresco" and six others. Each product existing when the stock rows are
// inserted gets quantity 1, "Café Molido" 5; "Sal" is inserted afterwards and has no stock row.
TEST_F(CatalogTest, ListFiltersSearchesAndPages) {
  std::int64_t drinks = 0;
  admin.write([&](pqxx::work& tx) {
    drinks = test::insert_category(tx, {.org = org, .name = "Bebidas"});
    for (int i = 0; i < 26; ++i)
      test::insert_product(tx, {.org = org, .name = "Refresco " + std::to_string(100 + i), .price = "1"});
    auto cafe = test::insert_product(tx, {.org = org, .name = "Café Molido", .category = drinks, .price = "2"});
    test::insert_product(tx, {.org = org, .name = "Galletas", .sku = "XCAFE9", .price = "2"});
    test::insert_product(tx, {.org = org, .name = "Azúcar", .sku = "CAFÉ2", .price = "2"});
    test::insert_product(tx, {.org = org, .name = "Té frío", .barcode = "74600", .category = drinks, .price = "2"});
    test::insert_product(tx, {.org = org, .name = "Hielo", .price = "2", .track_stock = false});
    tx.exec_params("INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) SELECT $1, $2, id, "
                   "CASE id WHEN $3 THEN 5 ELSE 1 END FROM pos.products WHERE organization_id = $1",
                   org, store, cafe);
    test::insert_product(tx, {.org = org, .name = "Sal", .category = drinks, .price = "2"});  // no stock row
    tx.exec_params("UPDATE pos.products SET min_stock = 5 WHERE id = $1", cafe);
    tx.exec("UPDATE pos.products SET min_stock = 1 WHERE name = 'Hielo'");
    tx.exec("UPDATE pos.products SET is_active = false WHERE name = 'Refresco 100'");
    return 0;
  });

  // 32 products at 25 a page make 2 pages; items come in name order, "Azúcar" ahead of "Café
  // Molido".
  json all = list(json::object());
  EXPECT_EQ(all["total"], 32);
  EXPECT_EQ(all["pages"], 2);
  EXPECT_EQ(all["items"].size(), 25u);
  EXPECT_EQ(all["items"][0]["name"], "Azúcar");

  // The search is trimmed and ignores case; the 26 matches fill page one with 25, leaving the
  // inactive one alone on page 2.
  json refrescos = list({{"q", "  refresco "}, {"page", 2}});
  EXPECT_EQ(refrescos["pages"], 2);
  EXPECT_EQ(names(refrescos), (std::vector<std::string>{"Refresco 100"}));  // the inactive one comes last
  // Pages below 1 are answered as the first: 0 reports page 1, and -3 returns a full page.
  EXPECT_EQ(list({{"q", "refresco"}, {"page", 0}})["page"], 1);
  EXPECT_EQ(list({{"q", "refresco"}, {"page", -3}})["items"].size(), 25u);

  // "cafe" finds "Café Molido" by name despite the accent, and "Galletas" by part of its SKU
  // "XCAFE9", but not the SKU "CAFÉ2", so SKU matching keeps accents.
  EXPECT_EQ(names(list({{"q", "cafe"}})), (std::vector<std::string>{"Café Molido", "Galletas"}));
  // Part of a barcode is enough: "746" finds "74600".
  EXPECT_EQ(names(list({{"q", "746"}})), (std::vector<std::string>{"Té frío"}));
  EXPECT_EQ(names(list({{"categoryId", drinks}})), (std::vector<std::string>{"Café Molido", "Sal", "Té frío"}));
  // Stock equal to the minimum is low; no stock row counts as 0; untracked
  // products (Hielo: stock 1, minimum 1) never are.
  EXPECT_EQ(names(list({{"low", true}})), (std::vector<std::string>{"Café Molido", "Sal"}));
  // The totals count what the filters list.
  EXPECT_EQ(list({{"low", true}})["total"], 2);
  // Both low products are drinks, so the category filter keeps both.
  EXPECT_EQ(list({{"categoryId", drinks}, {"low", true}})["total"], 2);
  // Of the two "cafe" matches only "Café Molido" is low; "Galletas", with 1 in stock, is not.
  EXPECT_EQ(list({{"q", "cafe"}, {"low", true}})["total"], 1);
  // An empty result still reports one page.
  json none = list({{"q", "no existe"}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["pages"], 1);
  // The other business's product is not found by its name.
  EXPECT_EQ(list({{"q", "Ajeno"}})["total"], 0);
}

// For missing and foreign ids alike, get, save and delete give the same message and write no audit
// event, so a foreign id cannot be told from an absent one.
TEST_F(CatalogTest, UnknownAndForeignIdsAreNotFoundAndLeaveNoTrace) {
  const std::string not_found = "No encontrado";
  auto cat = category({{"name", "Propia"}});
  // other_product + 1000 is taken as an id that no row holds after the reset.
  std::int64_t missing = other_product + 1000;
  for (std::int64_t id : {missing, other_product}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call_refused("product_get", {{"id", id}}), not_found);
    EXPECT_EQ(refused({{"id", id}, {"name", "Robado"}, {"price", 1}}), not_found);
    EXPECT_EQ(call_refused("product_delete", {{"id", id}}), not_found);
    EXPECT_EQ(audit_count("product", id), 0);
  }
  // The same for categories, with cat + 1000 as the missing id.
  for (std::int64_t id : {cat + 1000, other_category}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call_refused("category_save", {{"input", {{"id", id}, {"name", "Robada"}}}}), not_found);
    EXPECT_EQ(call_refused("category_delete", {{"id", id}}), not_found);
    EXPECT_EQ(audit_count("category", id), 0);
  }
  // The foreign rows keep their names, so the refused saves changed nothing.
  EXPECT_EQ(admin.row("SELECT name FROM pos.products WHERE id = $1", other_product)[0].as<std::string>(), "Ajeno");
  EXPECT_EQ(admin.row("SELECT name FROM pos.categories WHERE id = $1", other_category)[0].as<std::string>(),
            "Ajena");
}

TEST_F(CatalogTest, SoldProductCannotBeDeletedAndItsSaleLineKeepsIt) {
  auto sold = save({{"name", "Pan sobao"}, {"price", 2500}, {"initial_stock", 10000}});
  auto unsold = save({{"name", "Pan de agua"}, {"price", 1000}, {"initial_stock", 3000}});
  // One unit is 1000 thousandths; the cash payment of 2500 matches the product's price of 2500.
  json line = {{"product_id", sold}, {"milli_qty", 1000}, {"unit_price", nullptr}};
  json payment = {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", 2500}};
  call_ok("pos_checkout", {{"input", {{"lines", json::array({line})}, {"payments", json::array({payment})}}}});

  EXPECT_EQ(call_refused("product_delete", {{"id", sold}}),
            "No se puede eliminar un producto con ventas. Desactívalo en su lugar.");
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.sale_items WHERE product_id = $1", sold), 1);
  // The refused delete wrote no audit event; only product.created is there.
  EXPECT_EQ(audit_count("product", sold), 1);  // created only

  EXPECT_EQ(call_ok("product_delete", {{"id", unsold}}), nullptr);
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.products WHERE id = $1", unsold), 0);
  // Deleting the unsold product also removed its INITIAL movement, so no ledger row points to it.
  EXPECT_EQ(admin.id("SELECT count(*) FROM inv.movements WHERE product_id = $1", unsold), 0);
  EXPECT_EQ(verbs("product", unsold), (std::vector<std::string>{"product.created", "product.deleted"}));
}

// kClerk gets cost as null from get and list, and a cost it sends is not stored, while the price
// in the same save is.
TEST_F(CatalogTest, CostIsOnlyForThoseWhoMaySeeIt) {
  auto id = save({{"name", "Aceite"}, {"price", 30000}, {"cost", 21000}});
  login(kClerk);
  EXPECT_TRUE(get(id)["cost"].is_null());
  // Only one product exists, so item 0 is it.
  EXPECT_TRUE(list(json::object())["items"][0]["cost"].is_null());
  json edit = get(id);
  edit["cost"] = 0;  // what a form without the cost field would send
  edit["price"] = 31000;
  save(edit);
  // The stored cost stays 210.00 (21000 hundredths) although 0 was sent; the price moved to
  // 310.00.
  EXPECT_EQ(column(id, "cost"), "210.00");
  EXPECT_EQ(column(id, "price"), "310.00");
  login(kManager);
  EXPECT_EQ(get(id)["cost"], 21000);
}

// A blank name and one of 81 characters get the same required-fields message; 80 "ñ" are accepted.
TEST_F(CatalogTest, CategoriesKeepOrderCountsColoursAndDeletionRules) {
  EXPECT_EQ(call_refused("category_save", {{"input", {{"name", "  "}}}}), "Completa los campos obligatorios.");
  EXPECT_EQ(call_refused("category_save", {{"input", {{"name", repeat("ñ", 81)}}}}),
            "Completa los campos obligatorios.");
  category({{"name", repeat("ñ", 80)}, {"sort", 9}});

  struct Colour {
    json sent;
    const char* stored;
  };
  // Kept as sent, case included: "#" followed by 3, 4, 6 or 8 hex digits. Anything else, such as 9
  // digits, empty, a leading space, a colour word, markup or null, is stored as "#6c757d".
  const Colour colours[] = {
      {"#0F766E", "#0F766E"}, {"#0f766e80", "#0f766e80"}, {"#abc", "#abc"}, {"#abcd", "#abcd"},
      {"#0f766e800", "#6c757d"}, {"", "#6c757d"}, {" #abc", "#6c757d"}, {"red", "#6c757d"},
      {"#12\"><b>", "#6c757d"}, {nullptr, "#6c757d"},
  };
  for (const auto& c : colours) {
    SCOPED_TRACE(c.sent.dump());
    auto id = category({{"name", "Color " + c.sent.dump()}, {"color", c.sent}, {"sort", 5}});
    EXPECT_EQ(admin.row("SELECT color FROM pos.categories WHERE id = $1", id)[0].as<std::string>(), c.stored);
    // Each colour category is deleted again, so the list below holds only the four kept.
    call_ok("category_delete", {{"id", id}});
  }

  // Two categories share sort 2, so the order between them comes from their names; "Zapatos", with
  // sort 1, comes first despite its name.
  auto b = category({{"name", "Bebidas"}, {"sort", 2}, {"is_active", false}});
  auto a = category({{"name", "Abarrotes"}, {"sort", 2}});
  auto first = category({{"name", "Zapatos"}, {"sort", 1}});
  // An inactive product filed under b still counts in its product_count.
  save({{"name", "Ron"}, {"price", 100}, {"category_id", b}, {"is_active", false}});
  category({{"id", b}, {"name", "Bebidas"}, {"sort", 2}, {"is_active", false}});
  // Creating and updating a category both write category.saved.
  EXPECT_EQ(verbs("category", b), (std::vector<std::string>{"category.saved", "category.saved"}));

  // Four rows: sort 1, the two of sort 2 by name, then the 80-character one with sort 9.
  json rows = call_ok("categories_list");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"], first);
  EXPECT_EQ(rows[1]["id"], a);
  EXPECT_EQ(rows[2]["id"], b);
  // With no colour ever sent, b carries the default colour.
  EXPECT_EQ(rows[2], json({{"id", b}, {"name", "Bebidas"}, {"color", "#6c757d"}, {"sort", 2}, {"is_active", false},
                           {"product_count", 1}}));
  EXPECT_EQ(rows[1]["is_active"], true);  // created active whatever was sent

  // A product keeps a category that was deactivated after it was filed there.
  auto ron = admin.id("SELECT id FROM pos.products WHERE name = 'Ron'");
  // Saving with the now inactive category is accepted, since the product is already filed there.
  save({{"id", ron}, {"name", "Ron añejo"}, {"price", 100}, {"category_id", b}});
  EXPECT_EQ(get(ron)["category_id"], b);

  // b still holds a product, while a holds none.
  EXPECT_EQ(call_refused("category_delete", {{"id", b}}), "No se puede eliminar: hay productos en esta categoría.");
  EXPECT_EQ(call_ok("category_delete", {{"id", a}}), nullptr);
  EXPECT_EQ(verbs("category", a), (std::vector<std::string>{"category.saved", "category.deleted"}));
  // A sort of three billion is refused; the test checks only that some message comes back.
  EXPECT_NE(call_refused("category_save", {{"input", {{"name", "X"}, {"sort", 3000000000LL}}}}), "");
}

}  // namespace

// The figures a figure field is judged by are the business's own: the span of
// a category's and of the catalogue's prices (costs for who may see them),
// the highest credit limit given, and the largest of the store's deliveries.
TEST_F(CatalogTest, ShopFiguresAreTheBusinessOwn) {
  // Adds the customer and inventory permissions that the later kClerk login lacks.
  login({"org.products.view", "org.products.manage", "org.products.cost.view", "org.categories.manage",
         "org.customers.view", "org.inventory.view", "org.inventory.manage"});
  auto drinks = category({{"name", "Bebidas"}});
  // Figures are in hundredths. Ron's cost of 0 and Nevera, which has no category and no stock
  // tracking, still enter the shop's figures.
  auto soda = save({{"name", "Refresco"}, {"price", 4500}, {"cost", 3000}, {"category_id", drinks}, {"initial_stock", 12000}});
  save({{"name", "Ron"}, {"price", 85000}, {"cost", 0}, {"category_id", drinks}});
  save({{"name", "Nevera"}, {"price", 715000}, {"cost", 500000}, {"track_stock", false}});
  // 12000 opening plus 240000 in, minus 250000 out, leaves 2000.
  call_ok("inventory_move", {{"input", {{"product_id", soda}, {"kind", "IN"}, {"milli_qty", 240000}, {"note", nullptr}}}});
  call_ok("inventory_move", {{"input", {{"product_id", soda}, {"kind", "OUT"}, {"milli_qty", 250000}, {"note", nullptr}}}});
  {
    pqxx::work tx(admin.connection());
    // Two limits for this business and a larger one for the other; only 5000 may come back, as
    // 500000 hundredths.
    for (auto [owner, name, limit] : {std::tuple{org, "Pedro", "5000"}, std::tuple{org, "Juana", "2000"},
                                      std::tuple{other_org, "Ajeno", "90000"}}) {
      auto id = test::insert_customer(tx, {.org = owner, .name = name});
      tx.exec_params0("UPDATE pos.customers SET credit_limit = $1::numeric WHERE id = $2", limit, id);
    }
    // A dearer product in the other business, which must stay out of the shop's span.
    test::insert_product(tx, {.org = other_org, .name = "Cara", .sku = "OTRO2", .price = "99999"});
    tx.commit();
  }
  // Costs of 0 are left out: Ron's 0 does not lower the category's low cost, so low and high are
  // both 3000. Across the shop Nevera raises the high price to 715000 and the high cost to 500000.
  const json span_of_drinks = {{"price", {{"low", 4500}, {"high", 85000}}}, {"cost", {{"low", 3000}, {"high", 3000}}}};
  const json span_of_shop = {{"price", {{"low", 4500}, {"high", 715000}}}, {"cost", {{"low", 3000}, {"high", 500000}}}};
  EXPECT_EQ(call_ok("catalogue_figures", {{"categoryId", drinks}}),
            (json{{"category", span_of_drinks}, {"shop", span_of_shop}}));
  // With no category the category part is null, while a foreign category gives price and cost each
  // as null.
  EXPECT_EQ(call_ok("catalogue_figures", {{"categoryId", nullptr}}), (json{{"category", nullptr}, {"shop", span_of_shop}}));
  // Another business's category has no figures here.
  EXPECT_EQ(call_ok("catalogue_figures", {{"categoryId", other_category}})["category"],
            (json{{"price", nullptr}, {"cost", nullptr}}));
  // The other business's 90000 is not counted.
  EXPECT_EQ(call_ok("customer_limits", json::object()), (json{{"most", 500000}}));
  // Entries only (the exit is no delivery), the product's own and the store's.
  EXPECT_EQ(call_ok("stock_deliveries", {{"productId", soda}}), (json{{"product_most", 240000}, {"store_most", 240000}}));
  EXPECT_EQ(call_ok("stock_deliveries", {{"productId", nullptr}}), (json{{"product_most", nullptr}, {"store_most", 240000}}));
  // A foreign product gets no product figure.
  EXPECT_EQ(call_ok("stock_deliveries", {{"productId", other_product}})["product_most"], nullptr);

  login(kClerk);
  EXPECT_TRUE(call_ok("catalogue_figures", {{"categoryId", drinks}})["category"]["cost"].is_null());
  // Without the customer and inventory permissions both calls fail.
  EXPECT_FALSE(call("customer_limits", json::object()).ok);
  EXPECT_FALSE(call("stock_deliveries", {{"productId", soda}}).ok);
}

// Each figure read through its indexes answers what reading every row
// answers: the plain statements beside them, over prices and costs of 0,
// inactive products, products without a category, every kind of movement in
// two stores (more entries than the latest 200, the largest the oldest), and
// a second business whose figures are all larger.
TEST_F(CatalogTest, ShopFiguresThroughTheirIndexesAnswerAsEveryRow) {
  // Each indexed statement from figures_sql is run beside its plain counterpart from the test
  // support, and the two must return the same row, field by field.
  std::int64_t second_store = 0, other_store = 0;
  std::vector<std::int64_t> categories;
  {
    pqxx::work tx(admin.connection());
    second_store = test::insert_store(tx, {.org = org, .name = "Sucursal", .code = "SUC"});
    other_store = test::insert_store(tx, {.org = other_org, .name = "Ajena", .code = "AJE"});
    // The third category stays empty. Below, i % 3 files product i under the first category at 0,
    // the second at 1, and none at 2. Traced: i = 7 goes under the second at price 90007 and cost
    // 80007, inactive like every multiple of 7; i = 22, also under the second, has price 0 as a
    // multiple of 11 and cost 5 + 1166 % 300 = 271.
    for (const char* name : {"Bebidas", "Víveres", "Vacía"})
      categories.push_back(test::insert_category(tx, {.org = org, .name = name}));
    // Every third without a category; prices and costs of 0 among them; the
    // dearest of all inactive.
    tx.exec_params0(
        "INSERT INTO pos.products (organization_id, category_id, name, price, cost, is_active)\n"
        "SELECT $1, CASE i % 3 WHEN 0 THEN $2::bigint WHEN 1 THEN $3::bigint END, 'Artículo ' || i,\n"
        "       CASE WHEN i % 11 = 0 THEN 0 WHEN i % 7 = 0 THEN 90000 + i ELSE 10 + (i * 37) % 500 END,\n"
        "       CASE WHEN i % 4 = 0 THEN 0 WHEN i % 7 = 0 THEN 80000 + i ELSE 5 + (i * 53) % 300 END, i % 7 <> 0\n"
        "  FROM generate_series(1, 60) i",
        org, categories[0], categories[1]);
    // The other business's product outprices and outcosts all of them, so mixing businesses would
    // show in the spans.
    tx.exec_params0("INSERT INTO pos.products (organization_id, name, price, cost) VALUES ($1, 'Caro', 999999, 888888)",
                    other_org);
    // Every kind in both stores, a minute apart, each product in turn; the
    // oldest entries the largest; a few entries of nothing or less.
    tx.exec_params0(
        "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, created_at)\n"
        "SELECT $1, CASE WHEN i % 5 = 0 THEN $2::bigint ELSE $3::bigint END, p.id, k.kind,\n"
        "       CASE WHEN k.kind IN ('OUT', 'SALE', 'TRANSFER_OUT') OR i % 41 = 0 THEN -1 ELSE 1 END\n"
        "       * CASE WHEN i < 150 THEN 5000 + i ELSE 1 + (i * 7919) % 997 END,\n"
        "       0, timestamptz '2026-01-01 08:00-04' + i * interval '1 minute'\n"
        "  FROM generate_series(1, 1500) i\n"
        "  JOIN LATERAL (SELECT (ARRAY['IN', 'OUT', 'ADJUST', 'SALE', 'VOID', 'COUNT', 'TRANSFER_IN', 'TRANSFER_OUT',\n"
        "                              'INITIAL', 'IN'])[1 + i % 10] AS kind) k ON true\n"
        "  JOIN LATERAL (SELECT id FROM pos.products WHERE organization_id = $1 ORDER BY id\n"
        "                 OFFSET (i * 13) % 45 LIMIT 1) p ON true",
        org, second_store, store);
    // The other business's entry of 777777 exceeds every entry above. There, i % 5 = 0 picks the
    // second store, the kind cycles with i % 10 with IN twice, and OFFSET (i * 13) % 45 reaches
    // only the first 45 of the 60 products. Traced: i = 1 is an OUT of -5001 in the main store; i
    // = 82 is an ADJUST made negative by i % 41 = 0, -5082; from i = 150 on, sizes are at most
    // 997.
    tx.exec_params0("INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after)\n"
                    "VALUES ($1, $2, $3, 'IN', 777777, 777777)",
                    other_org, other_store, other_product);
    // Limits include 0 and a fraction; the other business's 90000 is the largest overall.
    for (auto [owner, limit] : {std::pair{org, "5000"}, std::pair{org, "0"}, std::pair{org, "12500.50"},
                                std::pair{other_org, "90000"}}) {
      auto id = test::insert_customer(tx, {.org = owner, .name = std::string("Cliente ") + limit});
      tx.exec_params0("UPDATE pos.customers SET credit_limit = $1::numeric WHERE id = $2", limit, id);
    }
    tx.commit();
  }
  // Refreshes planner statistics so the plans are chosen with these rows counted.
  admin.exec("ANALYZE");
  // Each field becomes text with NULL written out, so null results compare equal between the two
  // statements.
  auto texts = [](const pqxx::row& row) {
    std::vector<std::string> out;
    for (const auto& field : row) out.push_back(field.is_null() ? "NULL" : field.c_str());
    return out;
  };
  // The shop (no category), a foreign category, and the business's three, the empty one included.
  std::vector<std::optional<std::int64_t>> wanted = {std::nullopt, other_category};
  for (auto c : categories) wanted.push_back(c);
  for (auto category : wanted) {
    // The indexed side has separate statements for one category and for the whole shop; the plain
    // one takes the optional category as a single parameter.
    auto indexed = category ? admin.row(figures_sql::kPriceSpanOfCategory, org, *category)
                            : admin.row(figures_sql::kPriceSpanOfShop, org);
    EXPECT_EQ(texts(indexed), texts(admin.row(test::kPlainPriceSpan, org, category)))
        << "category " << category.value_or(0);
  }
  // Checked for both businesses, so each sees only its own largest limit.
  EXPECT_EQ(texts(admin.row(figures_sql::kMostLimit, org)), texts(admin.row(test::kPlainMostLimit, org)));
  EXPECT_EQ(texts(admin.row(figures_sql::kMostLimit, other_org)), texts(admin.row(test::kPlainMostLimit, other_org)));
  // No product, a foreign product, and all 60 of the business's own, 15 of which have no
  // movements.
  std::vector<std::optional<std::int64_t>> products = {std::nullopt, other_product};
  for (const auto& row : admin.exec("SELECT id FROM pos.products WHERE organization_id = $1 ORDER BY id", org))
    products.push_back(row[0].as<std::int64_t>());
  // The other business's store is included, queried under this business.
  for (auto in_store : {store, second_store, other_store}) {
    for (auto product : products) {
      EXPECT_EQ(texts(admin.row(figures_sql::kMostDelivered, org, in_store, product)),
                texts(admin.row(test::kPlainMostDelivered, org, in_store, product)))
          << "store " << in_store << ", product " << product.value_or(0);
    }
  }
  // The store's latest 200 entries are not its largest.
  EXPECT_LT(admin.row(figures_sql::kMostDelivered, org, store, std::optional<std::int64_t>{})[1].as<double>(), 5000);
}
