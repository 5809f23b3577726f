// The back office's lists at catalogue size, as the restricted application
// login under row-level security: the same answers as the plain filters (rows,
// order, totals), plans that read through indexes, and the policies' session
// settings read once per statement rather than once per row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/pqxx_optional.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/product_search.hpp"
#include "services/sales_search.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::admin;
using kv::test::call_ok;
using kv::test::TestCluster;

namespace {

// Two businesses with the same generated catalogue (one product in fifty
// inactive), customers and sales; the first also has a customer whose cédula
// was typed with dashes and stored as the form keeps it.
struct Shop {
  std::int64_t org = 0, store = 0, user = 0;
  std::int64_t other_org = 0;
  std::int64_t documented = 0;  // cédula 00112345678
};

constexpr const char* kProducts =
    "INSERT INTO pos.products (organization_id, name, sku, barcode, price, is_active)\n"
    "SELECT $1, CASE WHEN i % 500 = 0 THEN 'Café ' ELSE 'Artículo ' END || lpad(i::text, 5, '0')\n"
    "       || CASE WHEN i % 7 = 0 THEN ' Ñoño' ELSE ' común' END,\n"
    "       'GEN-' || i, '746' || lpad(i::text, 10, '0'), 10, i % 50 <> 0\n"
    "  FROM generate_series(1, 20000) i";
constexpr const char* kCustomers =
    "INSERT INTO pos.customers (organization_id, name, phone)\n"
    "SELECT $1, CASE WHEN i % 10 = 0 THEN 'Pérez ' ELSE 'Cliente ' END || lpad(i::text, 4, '0'), '809-555-' || i\n"
    "  FROM generate_series(1, 300) i";
// Every third sale to a customer, every fourth with a B01 NCF, one in twenty voided.
constexpr const char* kSales =
    "INSERT INTO pos.sales (organization_id, store_id, number, user_id, customer_id, status, ncf, ncf_type,\n"
    "                       subtotal, tax_total, total, paid_total, sold_at)\n"
    "SELECT $1, $2, i, $3,\n"
    "       CASE WHEN i % 3 = 0 THEN (SELECT min(id) FROM pos.customers WHERE organization_id = $1) + i % 300 END,\n"
    "       CASE WHEN i % 20 = 0 THEN 'VOIDED' ELSE 'COMPLETED' END,\n"
    "       CASE WHEN i % 4 = 0 THEN 'B01' || lpad(i::text, 8, '0') END, CASE WHEN i % 4 = 0 THEN 'B01' END,\n"
    "       100, 18, 118 + i % 7, 118, now() - i * interval '37 minutes'\n"
    "  FROM generate_series(1, 3000) i";

Shop build_shop() {
  return admin().write([](pqxx::work& tx) {
    Shop s;
    s.org = test::insert_business(tx, {.name = "Colmado Central", .slug = "central"});
    s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.user = test::insert_user(tx, {.email = "encargado@central.do", .name = "Encargado"});
    s.other_org = test::insert_business(tx, {.name = "Super Otro", .slug = "otro"});
    auto other_store = test::insert_store(tx, {.org = s.other_org, .name = "Otra", .code = "OTRA", .is_default = true});
    for (auto [org, store] : {std::pair{s.org, s.store}, std::pair{s.other_org, other_store}}) {
      tx.exec_params(kProducts, org);
      tx.exec_params(kCustomers, org);
      tx.exec_params(kSales, org, store, s.user);
    }
    s.documented = test::insert_customer(
        tx, {.org = s.org, .name = "Juana Almonte", .doc_type = "CEDULA", .doc_number = "00112345678"});
    test::insert_customer(
        tx, {.org = s.other_org, .name = "Juana del otro", .doc_type = "CEDULA", .doc_number = "00112345678"});
    return s;
  });
}

std::vector<std::int64_t> ids_of(const json& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item.at("id").get<std::int64_t>());
  return out;
}

std::vector<std::int64_t> ids_of(const pqxx::result& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) out.push_back(row[0].as<std::int64_t>());
  return out;
}

// The filters as the lists wrote them before they were indexed: correct, and
// read here as the administrator, the reference for the answers.
constexpr const char* kPlainProducts =
    "SELECT p.id FROM pos.products p WHERE p.organization_id = $1\n"
    "  AND ($2 = '' OR public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower('%' || $2 || '%'))\n"
    "       OR p.sku ILIKE '%' || $2 || '%' OR p.barcode ILIKE '%' || $2 || '%')\n"
    "ORDER BY p.is_active DESC, p.name";
constexpr const char* kPlainCustomers =
    "SELECT c.id,\n"
    "  (SELECT count(*) FROM pos.sales s WHERE s.customer_id = c.id AND s.status = 'COMPLETED'),\n"
    "  (SELECT COALESCE(SUM(s.total), 0) FROM pos.sales s WHERE s.customer_id = c.id AND s.status = 'COMPLETED')\n"
    "FROM pos.customers c WHERE c.organization_id = $1\n"
    "  AND ($2 = '' OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower('%' || $2 || '%'))\n"
    "       OR c.phone ILIKE '%' || $2 || '%' OR c.doc_number ILIKE '%' || $2 || '%'\n"
    "       OR c.doc_number ILIKE '%' || $3 || '%')\n"
    "ORDER BY c.is_active DESC, c.name";
constexpr const char* kPlainSales =
    "SELECT s.id FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id\n"
    " WHERE s.organization_id = $1 AND (s.ncf ILIKE '%' || $2 || '%' OR s.number = $3 OR c.name ILIKE '%' || $2 || '%')\n"
    " ORDER BY s.sold_at DESC, s.id DESC LIMIT 20";

class BackOfficeScale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCluster::shared().reset_data();
    shop = build_shop();
    // Index-only counts need the visibility map a vacuum writes.
    pqxx::nontransaction maintenance(admin().connection());
    maintenance.exec0("VACUUM ANALYZE");
  }
  void SetUp() override {
    test::sign_in({.user = shop.user,
                   .org = shop.org,
                   .store = shop.store,
                   .permissions = {"org.products.view", "org.customers.view", "org.sales.view"},
                   .name = "Encargado"});
  }
  void TearDown() override { test::sign_out(); }

  // A connection of the pool as the application login, inside the business.
  static db::PooledConnection business_connection() {
    auto conn =
        db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext{shop.org, shop.user, false});
    if (!conn) throw std::runtime_error(conn.error().full_text());
    return std::move(*conn);
  }

  static std::string plan_of(pqxx::transaction_base& tx, const std::string& sql, std::int64_t org,
                             const std::string& text) {
    std::string plan;
    for (const auto& row : tx.exec_params("EXPLAIN " + sql, org, text)) plan += row[0].as<std::string>() + "\n";
    return plan;
  }

  static inline Shop shop;
};

TEST_F(BackOfficeScale, ProductsListAnswersAsThePlainFilter) {
  // Rare and no-match texts of every length beside common ones: "fé" and "é"
  // name the cafés alone (one in 500), "q" and "zq" nothing.
  const std::vector<std::string> texts = {"", "cafe", "CAFÉ", "GEN-12", "gen-1999", "7460000001", "ñoño",
                                          "00350 ñ", "%", "_en-777", "zzz", "q", "zq", "fé", "É", "Ñ",
                                          "f%", "-9", "caf", "zqxw"};
  for (const auto& text : texts) {
    auto expected = ids_of(admin().exec(kPlainProducts, shop.org, text));
    auto last_page = std::max<std::int64_t>(1, (static_cast<std::int64_t>(expected.size()) + 24) / 25);
    for (std::int64_t page : {std::int64_t{1}, std::int64_t{2}, last_page}) {
      SCOPED_TRACE("q '" + text + "' page " + std::to_string(page));
      auto answer = call_ok("products_list", {{"q", text}, {"page", page}});
      std::size_t first = static_cast<std::size_t>((page - 1) * 25);
      // Counted only so far past the page: a longer list says "more than".
      std::size_t counted_to = first + static_cast<std::size_t>(kCountedAhead);
      EXPECT_EQ(answer.at("total").get<std::size_t>(), std::min(expected.size(), counted_to));
      EXPECT_EQ(answer.at("more").get<bool>(), expected.size() > counted_to);
      std::vector<std::int64_t> want;
      for (std::size_t i = first; i < expected.size() && i < first + 25; ++i) want.push_back(expected[i]);
      EXPECT_EQ(ids_of(answer.at("items")), want);
    }
  }
}

TEST_F(BackOfficeScale, CustomersListAnswersAsThePlainFilterWithItsFigures) {
  const std::vector<std::string> texts = {"", "perez", "PÉREZ 01", "809-555-12", "001-1234567-8", "1234567",
                                          "-", "zzz", "q", "zq", "é", "ÉR", "8", "9-", "_é", "almo"};
  for (const auto& text : texts) {
    SCOPED_TRACE("q '" + text + "'");
    // A text without a letter or digit names no document: "\x01" matches none.
    std::string document = document_key(text).empty() ? std::string("\x01") : document_key(text);
    pqxx::result expected = admin().exec(kPlainCustomers, shop.org, text, document);
    auto answer = call_ok("customers_list", {{"q", text}, {"page", 1}});
    EXPECT_EQ(answer.at("total").get<std::size_t>(), expected.size());
    EXPECT_FALSE(answer.at("more").get<bool>());
    const auto& items = answer.at("items");
    ASSERT_EQ(items.size(), std::min<std::size_t>(25, expected.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].at("id").get<std::int64_t>(), expected[i][0].as<std::int64_t>());
      EXPECT_EQ(items[i].at("sales_count").get<std::int64_t>(), expected[i][1].as<std::int64_t>());
      EXPECT_EQ(items[i].at("total_spent").get<std::int64_t>(), std::llround(expected[i][2].as<double>() * 100));
    }
  }
}

// The sales list's total, counted by the schema's function for the session's
// business, as the plain count of the same filters (the other business holds
// as many sales again).
TEST_F(BackOfficeScale, SalesListCountsAsThePlainFilter) {
  auto day = [](int days_ago) {
    return admin()
        .row("SELECT ((now() AT TIME ZONE 'America/Santo_Domingo')::date - $1::int)::text", days_ago)[0]
        .as<std::string>();
  };
  constexpr const char* kPlainCount =
      "SELECT count(*) FROM pos.sales s WHERE s.organization_id = $1 AND ($2 = '' OR s.status = $2)\n"
      "   AND ($3::date IS NULL OR s.sold_at >= $3::date::timestamp AT TIME ZONE 'America/Santo_Domingo')\n"
      "   AND ($4::date IS NULL OR s.sold_at < ($4::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo')";
  struct Case {
    std::string status;
    std::optional<std::string> from, to;
  };
  const std::vector<Case> cases = {{"", {}, {}},
                                   {"COMPLETED", {}, {}},
                                   {"VOIDED", {}, {}},
                                   {"", day(30), {}},
                                   {"", {}, day(40)},
                                   {"COMPLETED", day(60), day(20)},
                                   {"", day(2), day(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.from.value_or("-") + " " + c.to.value_or("-"));
    auto expected = admin().row(kPlainCount, shop.org, c.status, c.from, c.to)[0].as<std::int64_t>();
    ASSERT_GT(expected, 30);  // past one page, so the list counts
    json args = {{"status", c.status}, {"page", 1}};
    if (c.from) args["from"] = *c.from;
    if (c.to) args["to"] = *c.to;
    EXPECT_EQ(call_ok("sales_list", args).at("total").get<std::int64_t>(), expected);
  }
  // A seller counts their own sales only: every sale here is theirs, none is another cashier's.
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.sales.create"},
                 .name = "Encargado"});
  EXPECT_EQ(call_ok("sales_list", {{"page", 1}}).at("total").get<std::int64_t>(), 3000);
  test::sign_in({.user = shop.user + 1000, .org = shop.org, .store = shop.store, .permissions = {"org.sales.create"},
                 .name = "Otro"});
  EXPECT_EQ(call_ok("sales_list", {{"page", 1}}).at("total").get<std::int64_t>(), 0);
}

// A document number is found however it is typed, as the customer form keeps it.
TEST_F(BackOfficeScale, HeaderSearchFindsADocumentTypedAsPrinted) {
  for (const std::string typed : {"001-1234567-8", "00112345678", "1234567-8", " 001 1234567 8 "}) {
    SCOPED_TRACE(typed);
    auto customers = call_ok("global_search", {{"q", typed}}).at("customers");
    EXPECT_EQ(ids_of(customers), std::vector<std::int64_t>{shop.documented});
    EXPECT_EQ(ids_of(call_ok("customers_list", {{"q", typed}}).at("items")),
              std::vector<std::int64_t>{shop.documented});
  }
  // Punctuation alone names no document: it does not list every documented customer.
  EXPECT_TRUE(call_ok("global_search", {{"q", "--"}}).at("customers").empty());
}

TEST_F(BackOfficeScale, HeaderSearchAnswersAsThePlainFilters) {
  const std::vector<std::string> texts = {"cafe", "perez", "B0100000", "b01000012", "1200", "gen-1500", "Ñoño",
                                          "pérez 0030", "zzz", "c", "p", "q", "zq", "é", "fé", "b", "B0", "%z"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto answer = call_ok("global_search", {{"q", text}});
    // The header lists products by name alone, active or not.
    auto products = admin().exec(
        "SELECT p.id FROM pos.products p WHERE p.organization_id = $1\n"
        "  AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower('%' || $2 || '%'))\n"
        "       OR p.sku ILIKE '%' || $2 || '%' OR p.barcode ILIKE '%' || $2 || '%')\n"
        "ORDER BY p.name LIMIT 20",
        shop.org, text);
    EXPECT_EQ(ids_of(answer.at("products")), ids_of(products));
    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits.push_back(c);
    auto sales = admin().exec(kPlainSales, shop.org, text, digits.empty() ? std::int64_t{-1} : std::stoll(digits));
    EXPECT_EQ(ids_of(answer.at("sales")), ids_of(sales));
  }
}

// What EXPLAIN shows for the application login: the list page read in index
// order, the SKU filter's ids reached through the primary key, the customers'
// figures through the sales index, and each policy's settings read once
// (an InitPlan), never a whole read of the catalogue.
TEST_F(BackOfficeScale, PlansReadThroughIndexesAndReadTheSettingsOnce) {
  auto conn = business_connection();
  pqxx::work tx(conn.get());
  // The list's page with the catalogue's text rule, its text as $2 here.
  std::string text_match(kCatalogueTextMatch);
  for (auto at = text_match.find("$3"); at != std::string::npos; at = text_match.find("$3")) text_match[at + 1] = '2';
  const std::string page =
      "SELECT p.id FROM pos.products p LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = 0\n"
      " WHERE p.organization_id = $1 AND " + text_match + " ORDER BY p.is_active DESC, p.name LIMIT 25";
  auto first_page = plan_of(tx, page, shop.org, "");
  EXPECT_NE(first_page.find("Index Scan using products_list_order"), std::string::npos) << first_page;
  EXPECT_NE(first_page.find("InitPlan"), std::string::npos) << first_page;
  EXPECT_EQ(first_page.find("Seq Scan on products"), std::string::npos) << first_page;
  EXPECT_EQ(first_page.find("Sort"), std::string::npos) << first_page;

  // The list's page and its total read the first rows they need and stop:
  // for a text nearly every product holds, the page's 25 rows and a count to
  // its bound, never the whole catalogue.
  auto reads_of = [&](const std::string& sql) {
    auto read = [&] {
      return tx.exec1("SELECT coalesce(sum(coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)), 0)\n"
                      "  FROM pg_stat_xact_user_tables WHERE relid = 'pos.products'::regclass")[0]
          .as<std::int64_t>();
    };
    auto before = read();
    tx.exec(sql);
    return read() - before;
  };
  // Each first asks an index which rows may hold the text and stops at
  // 1,000 of them: a text that many hold walks the order shown.
  EXPECT_LE(reads_of("SELECT pos.catalogue_list_ids('GEN', NULL, NULL, 25, 0)"), 1200);
  EXPECT_EQ(tx.exec1("SELECT pos.catalogue_list_count('GEN', NULL, NULL, 101)")[0].as<std::int64_t>(), 101);
  EXPECT_LE(reads_of("SELECT pos.catalogue_list_count('GEN', NULL, NULL, 101)"), 1400);

  auto sku = plan_of(tx, page, shop.org, "GEN-1234");
  EXPECT_NE(sku.find("products_pkey"), std::string::npos) << sku;
  EXPECT_NE(sku.find("InitPlan"), std::string::npos) << sku;
  EXPECT_EQ(sku.find("Seq Scan on products"), std::string::npos) << sku;

  const std::string customers =
      "SELECT c.id, (SELECT count(*) FROM pos.sales s WHERE s.organization_id = c.organization_id\n"
      "                AND s.customer_id = c.id AND s.status = 'COMPLETED')\n"
      "  FROM pos.customers c WHERE c.organization_id = $1 AND $2 = ''\n"
      " ORDER BY c.is_active DESC, c.name LIMIT 25";
  auto customer_page = plan_of(tx, customers, shop.org, "");
  EXPECT_NE(customer_page.find("Index Scan using sales_organization_id_customer_id_sold_at_idx"), std::string::npos)
      << customer_page;
  EXPECT_NE(customer_page.find("InitPlan"), std::string::npos) << customer_page;
  EXPECT_EQ(customer_page.find("Seq Scan on sales"), std::string::npos) << customer_page;

  // The id function itself reads a few rows of the catalogue through indexes.
  auto reads = [&] {
    return tx.exec1("SELECT coalesce(seq_scan, 0), coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)\n"
                    "  FROM pg_stat_xact_user_tables WHERE relid = 'pos.products'::regclass");
  };
  auto before = reads();
  auto found = tx.exec("SELECT pos.catalogue_product_ids('GEN-1234')");
  auto after = reads();
  EXPECT_EQ(found.size(), 11u);  // GEN-1234 and GEN-12340 … GEN-12349
  EXPECT_EQ(after[0].as<std::int64_t>(), before[0].as<std::int64_t>());
  EXPECT_LE(after[1].as<std::int64_t>() - before[1].as<std::int64_t>(), 400);
}

// The id functions answer only for the session's business.
TEST_F(BackOfficeScale, IdFunctionsStayInTheSessionsBusiness) {
  auto conn = business_connection();
  pqxx::work tx(conn.get());
  auto mine = ids_of(tx.exec("SELECT pos.catalogue_product_ids('GEN-1234')"));
  auto sales = ids_of(tx.exec("SELECT pos.search_sale_ids('B0100000', 12, 50)"));
  auto owners = ids_of(admin().exec(
      "SELECT DISTINCT organization_id FROM (SELECT organization_id FROM pos.products WHERE id = ANY($1::bigint[])\n"
      " UNION ALL SELECT organization_id FROM pos.sales WHERE id = ANY($2::bigint[])) o",
      "{" + [&] {
        std::string l;
        for (auto id : mine) l += (l.empty() ? "" : ",") + std::to_string(id);
        return l;
      }() + "}",
      "{" + [&] {
        std::string l;
        for (auto id : sales) l += (l.empty() ? "" : ",") + std::to_string(id);
        return l;
      }() + "}"));
  EXPECT_EQ(owners, std::vector<std::int64_t>{shop.org});
  EXPECT_EQ(sales.size(), 50u);
  // The other business keeps a customer with the same cédula.
  EXPECT_EQ(ids_of(tx.exec("SELECT pos.search_customer_ids('zzz', '00112345678')")),
            std::vector<std::int64_t>{shop.documented});
  // The count function counts the session's business only.
  EXPECT_EQ(tx.exec1("SELECT pos.count_sales(NULL, '', NULL, NULL)")[0].as<std::int64_t>(), 3000);
  tx.abort();

  auto unset = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext{std::nullopt, shop.user, false});
  ASSERT_TRUE(unset);
  pqxx::work none(unset->get());
  EXPECT_TRUE(none.exec("SELECT pos.catalogue_product_ids('GEN')").empty());
  EXPECT_TRUE(none.exec("SELECT pos.search_sale_ids('B01', 12, 20)").empty());
  EXPECT_TRUE(none.exec("SELECT pos.search_customer_ids('', '00112345678')").empty());
  EXPECT_TRUE(none.exec("SELECT pos.catalogue_list_ids('', NULL, NULL, 25, 0)").empty());
  EXPECT_EQ(none.exec1("SELECT pos.catalogue_list_count('', NULL, NULL, 100)")[0].as<std::int64_t>(), 0);
  EXPECT_TRUE(none.exec("SELECT pos.customer_list_ids('', NULL, false, false, true, 25, 0)").empty());
  EXPECT_EQ(none.exec1("SELECT pos.customer_list_count('', NULL, false, 100)")[0].as<std::int64_t>(), 0);
  EXPECT_EQ(none.exec1("SELECT pos.count_sales(NULL, '', NULL, NULL)")[0].as<std::int64_t>(), 0);
}

// The sales list searched by text reads only its page's sales, newest first;
// its pages are those of the statement that reads every sale of the
// business, kept here as the reference and run as the same login, and its
// totals those counts up to 1,000 past the page (one text matches 1,500).
TEST_F(BackOfficeScale, SearchedSalesListAnswersAsTheWholeRead) {
  constexpr const char* kWholeRead =
      "SELECT s.id FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id\n"
      " WHERE s.organization_id = $1\n"
      "   AND ($2::bigint IS NULL OR s.user_id = $2)\n"
      "   AND ($3 = '' OR s.status = $3)\n"
      "   AND ($4 = '' OR s.ncf ILIKE $5 OR s.number = $6\n"
      "        OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower($5)))\n"
      "   AND ($7::date IS NULL OR s.sold_at >= $7::date::timestamp AT TIME ZONE 'America/Santo_Domingo')\n"
      "   AND ($8::date IS NULL OR s.sold_at < ($8::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo')\n"
      " ORDER BY s.sold_at DESC, s.id DESC";
  auto day = [](int days_ago) {
    return admin()
        .row("SELECT ((now() AT TIME ZONE 'America/Santo_Domingo')::date - $1::int)::text", days_ago)[0]
        .as<std::string>();
  };
  struct Case {
    std::string text, status;
    std::optional<std::string> from, to;
  };
  const std::vector<Case> cases = {
      {"perez", "", {}, {}},         {"PÉREZ 0030", "", {}, {}},   {"pérez", "VOIDED", {}, {}},
      {"B0100000", "", {}, {}},      {"b01000012", "COMPLETED", {}, {}},
      {"1200", "", {}, {}},          {"12", "", day(40), day(10)}, {"cliente", "", day(30), {}},
      {"%", "", {}, day(50)},        {"_", "", {}, {}},            {"zzz", "", {}, {}},
      {"b01 perez", "", {}, {}},     {"ñ", "", {}, {}},            {"a", "", {}, {}},
      {"pé", "", {}, {}},            {"1", "VOIDED", {}, {}},      {"zq", "", {}, {}},
      {"q", "", day(30), {}},        {"b0", "", {}, {}},           {"éR", "", {}, {}}};
  auto conn = business_connection();
  bool bounded = false;
  for (bool own : {false, true}) {
    if (own)
      test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.sales.create"},
                     .name = "Encargado"});
    std::optional<std::int64_t> seller;
    if (own) seller = shop.user;
    for (const auto& c : cases) {
      SCOPED_TRACE((own ? "own, q '" : "q '") + c.text + "' " + c.status + " " + c.from.value_or("-") + " " +
                   c.to.value_or("-"));
      std::vector<std::int64_t> expected;
      {
        pqxx::read_transaction tx(conn.get());
        expected = ids_of(tx.exec_params(kWholeRead, shop.org, seller, c.status, c.text, "%" + c.text + "%",
                                         digits_number(c.text), c.from, c.to));
      }
      const auto total = static_cast<std::int64_t>(expected.size());
      const std::int64_t last_page = std::max<std::int64_t>(1, (total + 29) / 30);
      for (std::int64_t page : {std::int64_t{1}, std::int64_t{2}, last_page, last_page + 1}) {
        json args = {{"q", c.text}, {"status", c.status}, {"page", page}};
        if (c.from) args["from"] = *c.from;
        if (c.to) args["to"] = *c.to;
        auto answer = call_ok("sales_list", args);
        std::vector<std::int64_t> want;
        for (auto i = (page - 1) * 30; i < total && i < page * 30; ++i) want.push_back(expected[static_cast<std::size_t>(i)]);
        EXPECT_EQ(ids_of(answer.at("items")), want) << "page " << page;
        // Counted only so far past the page: past that, "more than".
        const std::int64_t bound = (page - 1) * 30 + kCountedAhead + 1;
        EXPECT_EQ(answer.at("total").get<std::int64_t>(), std::min(total, bound - 1)) << "page " << page;
        EXPECT_EQ(answer.at("more").get<bool>(), total >= bound) << "page " << page;
        bounded = bounded || total >= bound;
      }
    }
  }
  EXPECT_TRUE(bounded) << "no text counted past its bound";
}

// A rare or no-match text, of any length, is looked for among the rows an
// index says may hold it: each search reads near the rows it shows, never a
// whole table (20,000 products here). A text most rows hold reads no more
// than the bound past which the rows are called many.
TEST_F(BackOfficeScale, RareTextsReadOnlyTheRowsThatMayHoldThem) {
  // A table of a few hundred rows is read whole by any plan: the other
  // business gets as many customers as the shop's catalogue has products.
  admin().exec("INSERT INTO pos.customers (organization_id, name, phone)\n"
               "SELECT $1, 'Otro cliente ' || i, '829-' || i FROM generate_series(1, 20000) i",
               shop.other_org);
  {
    pqxx::nontransaction maintenance(admin().connection());
    maintenance.exec0("ANALYZE pos.customers");
  }
  auto conn = business_connection();
  pqxx::work tx(conn.get());
  auto reads = [&](const std::string& table, const std::string& sql, std::size_t& rows) {
    const std::string counted =
        "SELECT coalesce(sum(coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)), 0)\n"
        "  FROM pg_stat_xact_user_tables WHERE relid = '" + table + "'::regclass";
    auto before = tx.exec1(counted)[0].as<std::int64_t>();
    rows = tx.exec(sql).size();
    return tx.exec1(counted)[0].as<std::int64_t>() - before;
  };
  const std::string store = std::to_string(shop.store);
  struct Search {
    std::string table, call;  // the call's text as %s
    std::int64_t bound;
  };
  const std::vector<Search> searches = {
      {"pos.products", "SELECT pos.catalogue_list_ids(%s, NULL, NULL, 25, 0)", 200},
      {"pos.products", "SELECT pos.catalogue_list_count(%s, NULL, NULL, 1026)", 200},
      {"pos.products", "SELECT pos.catalogue_first_ids(%s, false, false, 20)", 200},
      {"pos.products", "SELECT pos.search_product_ids(%s, NULL, 60)", 200},
      {"pos.products", "SELECT pos.stock_list_ids(%s, " + store + ", 'all', NULL, NULL, 60)", 200},
      {"pos.products", "SELECT pos.catalogue_product_ids(%s)", 200},
      {"pos.customers", "SELECT pos.customer_list_ids(%s, NULL, false, false, true, 25, 0)", 100},
      {"pos.customers", "SELECT pos.customer_list_count(%s, NULL, false, 1026)", 100},
      {"pos.customers", "SELECT pos.search_sale_ids(%s, -1, 20)", 100},
      // "ÉR" names the Pérez, whose 100 sales the list reads.
      {"pos.sales", "SELECT pos.search_sale_ids(%s, -1, 20)", 200},
      {"pos.sales", "SELECT pos.sales_list_ids(%s, -1, NULL, '', NULL, NULL, 30, 0)", 200},
      {"pos.sales", "SELECT pos.sales_list_count(%s, -1, NULL, '', NULL, NULL, 1031)", 200}};
  for (const std::string text : {"q", "zq", "fé", "zqx", "zqxw 12", "ÉR"}) {
    for (const auto& search : searches) {
      std::string sql = search.call;
      sql.replace(sql.find("%s"), 2, tx.quote(text));
      SCOPED_TRACE(sql + " on " + search.table);
      std::size_t rows = 0;
      EXPECT_LE(reads(search.table, sql, rows), search.bound);
    }
  }
  // A text every product holds: the stock screen's first rows are its ids,
  // no more, read from the order shown.
  for (const std::string text : {"c", "ar", "gen"}) {
    SCOPED_TRACE(text);
    std::size_t rows = 0;
    EXPECT_LE(reads("pos.products", "SELECT pos.stock_list_ids(" + tx.quote(text) + ", " + store +
                                        ", 'all', NULL, NULL, 60)", rows),
              1200);
    EXPECT_EQ(rows, 60u);
  }
}

// The stock screen searched: its first rows, the part after them and the
// whole list are those of the statement that reads every product, for each
// filter.
TEST_F(BackOfficeScale, StockListSearchedAnswersAsTheWholeRead) {
  constexpr const char* kWholeRead =
      "SELECT p.id, p.name FROM pos.products p LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
      " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock\n"
      "   AND CASE $3 WHEN 'low' THEN COALESCE(s.quantity, 0) <= p.min_stock AND COALESCE(s.quantity, 0) > 0\n"
      "     WHEN 'out' THEN COALESCE(s.quantity, 0) <= 0 WHEN 'in_stock' THEN COALESCE(s.quantity, 0) > 0 ELSE true END\n"
      "   AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower('%' || $4 || '%'))\n"
      "        OR p.sku ILIKE '%' || $4 || '%' OR p.barcode ILIKE '%' || $4 || '%')\n"
      " ORDER BY p.name, p.id";
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.inventory.view"},
                 .name = "Encargado"});
  for (const std::string text : {"c", "fé", "q", "zq", "GEN-12", "ñoño", "%", "caf", "00350 ñ"}) {
    for (const std::string filter : {"all", "out", "in_stock"}) {
      SCOPED_TRACE("q '" + text + "' " + filter);
      auto whole = admin().exec(kWholeRead, shop.org, shop.store, filter, text);
      auto expected = ids_of(whole);
      auto first = call_ok("inventory_list", {{"filter", filter}, {"q", text}, {"first", 60}});
      std::vector<std::int64_t> want(expected.begin(), expected.begin() + std::min<std::ptrdiff_t>(60, std::ssize(expected)));
      EXPECT_EQ(ids_of(first.at("rows")), want);
      if (expected.size() > 60) {
        auto part = call_ok("inventory_list", {{"filter", filter},
                                               {"q", text},
                                               {"first", 60},
                                               {"afterName", whole[59][1].as<std::string>()},
                                               {"afterId", expected[59]}});
        std::vector<std::int64_t> next(expected.begin() + 60,
                                       expected.begin() + std::min<std::ptrdiff_t>(120, std::ssize(expected)));
        EXPECT_EQ(ids_of(part.at("rows")), next);
      }
      if (expected.size() < 2000) {
        EXPECT_EQ(ids_of(call_ok("inventory_list", {{"filter", filter}, {"q", text}}).at("rows")), expected);
      }
    }
  }
}

// The start screen's low-stock count as the statement it replaced, over
// stock levels at, under and over the minimum, products without a stock row,
// untracked and inactive ones, and another store's stock.
TEST_F(BackOfficeScale, StartScreenCountsLowStockAsBefore) {
  constexpr const char* kFormerLowStock =
      "SELECT count(*) FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $2\n"
      "WHERE p.organization_id = $1 AND p.is_active AND p.track_stock AND COALESCE(st.quantity, 0) <= p.min_stock";
  auto other_store =
      admin().row("INSERT INTO core.stores (organization_id, name, code) VALUES ($1, 'Norte', 'NORT') RETURNING id",
                  shop.org)[0]
          .as<std::int64_t>();
  struct Step {
    const char* what;
    const char* change;  // $1 business, $2 store, $3 the other store
  };
  const Step steps[] = {
      {"no stock rows, minimum 0: every tracked active product", "SELECT $1::bigint, $2::bigint, $3::bigint"},
      {"stock in every third product, minimum 2 in every fifth",
       "WITH a AS (INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)\n"
       "  SELECT $1, $2, id, (id % 5) - 1 FROM pos.products WHERE organization_id = $1 AND id % 3 = 0)\n"
       "UPDATE pos.products SET min_stock = 2 WHERE organization_id = $1 AND id % 5 = 0 AND $3::bigint > 0"},
      {"fractions at and just over the minimum",
       "UPDATE inv.stock SET quantity = CASE WHEN product_id % 2 = 0 THEN 2.000 ELSE 2.001 END\n"
       " WHERE organization_id = $1 AND store_id = $2 AND product_id % 7 = 0 AND $3::bigint > 0"},
      {"untracked products and another store's stock",
       "WITH o AS (INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)\n"
       "  SELECT $1, $3, id, 50 FROM pos.products WHERE organization_id = $1 AND id % 4 = 0)\n"
       "UPDATE pos.products SET track_stock = false WHERE organization_id = $1 AND id % 11 = 0 AND $2::bigint > 0"},
      {"a negative minimum", "UPDATE pos.products SET min_stock = -1 WHERE organization_id = $1 AND id % 13 = 0"
                             " AND $2::bigint > 0 AND $3::bigint > 0"},
  };
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.dashboard.view"},
                 .name = "Encargado"});
  auto conn = business_connection();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    admin().exec(step.change, shop.org, shop.store, other_store);
    std::int64_t expected = 0;
    {
      pqxx::read_transaction tx(conn.get());
      expected = tx.exec_params1(kFormerLowStock, shop.org, shop.store)[0].as<std::int64_t>();
    }
    EXPECT_EQ(call_ok("dashboard_stats").at("low_stock").get<std::int64_t>(), expected);
  }
  // The suite's other tests read the catalogue as it was.
  admin().exec("DELETE FROM inv.stock WHERE organization_id = $1", shop.org);
  admin().exec("UPDATE pos.products SET min_stock = 0, track_stock = true WHERE organization_id = $1", shop.org);
  admin().exec("DELETE FROM core.stores WHERE id = $1", other_store);
}

}  // namespace
