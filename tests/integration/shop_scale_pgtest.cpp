// Product search and scan at catalogue size, as the restricted application
// login under row-level security: the same answers as the plain filter, never
// another business's rows, and the catalogue read through indexes only. And
// checkouts that draw their numbers last: still consecutive when many run at
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "services/product_search.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::Outcome;
using kv::test::send_command;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

// The filter as written before the search was indexed: correct, but under the
// business policy it reads the whole table. The reference for the answers.
constexpr const char* kPlainSearch =
    "SELECT p.id FROM pos.products p\n"
    "WHERE p.organization_id = $1 AND p.is_active\n"
    "  AND ($2 = '' OR public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower('%' || $2 || '%'))\n"
    "       OR p.sku ILIKE $2 || '%' OR p.barcode = $2)\n"
    "  AND ($3::bigint IS NULL OR p.category_id = $3)\n"
    "ORDER BY p.name LIMIT 60";
constexpr const char* kPlainScan =
    "SELECT p.id FROM pos.products p\n"
    "WHERE p.organization_id = $1 AND p.is_active AND (p.barcode = $2 OR lower(p.sku) = lower($2)) LIMIT 1";

// Two businesses with the same generated catalogue of 20,000 products each,
// plus a few with accents, look-alike codes and one inactive.
struct Catalogue {
  std::int64_t org = 0, store = 0, user = 0, drinks = 0;
  std::int64_t other_org = 0, other_store = 0, other_user = 0;
  std::int64_t cafe = 0, cafetera = 0, inactive = 0;
  std::int64_t other_cafe = 0;
};

Catalogue build_catalogue() {
  return admin().write([](pqxx::work& tx) {
    Catalogue c;
    c.org = test::insert_business(tx, {.name = "Colmado Central", .slug = "central"});
    c.store = test::insert_store(tx, {.org = c.org, .name = "Principal", .code = "PRIN", .is_default = true});
    c.user = test::insert_user(tx, {.email = "caja@central.do", .name = "Caja"});
    c.other_org = test::insert_business(tx, {.name = "Super Otro", .slug = "otro"});
    c.other_store = test::insert_store(tx, {.org = c.other_org, .name = "Otra", .code = "OTRA", .is_default = true});
    c.other_user = test::insert_user(tx, {.email = "caja@otro.do", .name = "Otra caja"});
    c.drinks = test::insert_category(tx, {.org = c.org, .name = "Bebidas"});
    for (std::int64_t org : {c.org, c.other_org})
      tx.exec_params(
          "INSERT INTO pos.products (organization_id, name, sku, barcode, price)\n"
          "SELECT $1, 'Artículo ' || lpad(i::text, 5, '0') || CASE WHEN i % 7 = 0 THEN ' Ñoño' ELSE ' común' END,\n"
          "       'GEN-' || i, '746' || lpad(i::text, 10, '0'), 10\n"
          "  FROM generate_series(1, 20000) i",
          org);
    c.cafe = test::insert_product(tx, {.org = c.org, .name = "Café Molido Santo Domingo", .sku = "CAF-01",
                                       .barcode = "7469990000011", .category = c.drinks, .price = "150"});
    c.cafetera = test::insert_product(
        tx, {.org = c.org, .name = "Cafetera de aluminio", .sku = "OST-9", .barcode = "7469990000028", .price = "900"});
    test::insert_product(tx, {.org = c.org, .name = "Azúcar crema", .sku = "AZU-1", .barcode = "CAFE", .price = "60"});
    c.inactive = test::insert_product(tx, {.org = c.org, .name = "Café viejo", .sku = "CAF-OLD", .price = "1"});
    tx.exec_params("UPDATE pos.products SET is_active = false WHERE id = $1", c.inactive);
    // The other business uses the same barcode and look-alike names and SKUs.
    c.other_cafe = test::insert_product(tx, {.org = c.other_org, .name = "Café del otro", .sku = "CAF-02",
                                             .barcode = "7469990000011", .price = "1"});
    test::insert_product(tx, {.org = c.other_org, .name = "Té verde", .sku = "TEV-1", .barcode = "7469990000099",
                              .price = "1"});
    return c;
  });
}

class ShopScale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCluster::shared().reset_data();
    catalogue = build_catalogue();
    admin().exec("ANALYZE pos.products");
  }

  // A connection of the pool as the application login, inside the business.
  db::PooledConnection business_connection() {
    auto conn = db::db_conn(*TestCluster::shared().state()->pool(),
                            db::RequestContext{catalogue.org, catalogue.user, false});
    if (!conn) throw std::runtime_error(conn.error().full_text());
    return std::move(*conn);
  }

  static std::vector<std::int64_t> ids(const pqxx::result& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row[0].as<std::int64_t>());
    return out;
  }

  static inline Catalogue catalogue;
};

TEST_F(ShopScale, SearchAndScanAnswerAsThePlainFilterAndStayInTheBusiness) {
  auto conn = business_connection();
  pqxx::work tx(conn.get());
  struct Case {
    std::string term;
    std::optional<std::int64_t> category;
  };
  const std::vector<Case> searches = {
      {"", std::nullopt},      {"cafe", std::nullopt},   {"CAFÉ", std::nullopt}, {"caf", std::nullopt},
      {"caf-", std::nullopt},  {"gen-12", std::nullopt}, {"CAFE", std::nullopt}, {"7469990000011", std::nullopt},
      {"ñoño", std::nullopt},  {"07 ÑOÑO", std::nullopt}, {"_af", std::nullopt},  {"%", std::nullopt},
      {"zzz", std::nullopt},   {"té", std::nullopt},     {"", catalogue.drinks}, {"molido", catalogue.drinks},
      {"alumin", catalogue.drinks}, {"  cafe  ", std::nullopt},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE("search '" + c.term + "'");
    auto found = search_pos_products(tx, catalogue.org, catalogue.store, c.term, c.category, 60);
    ASSERT_TRUE(found) << found.error().full_text();
    std::vector<std::int64_t> got;
    for (const auto& p : *found) got.push_back(p.id);
    std::string trimmed = c.term;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(got, ids(tx.exec_params(kPlainSearch, catalogue.org, trimmed, c.category)));
    EXPECT_EQ(std::count(got.begin(), got.end(), catalogue.inactive), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), catalogue.other_cafe), 0);
  }
  EXPECT_EQ(search_pos_products(tx, catalogue.org, catalogue.store, "", std::nullopt, 60)->size(), 60u);

  struct Scan {
    std::string code;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Scan> scans = {
      {"7469990000011", catalogue.cafe},  // the other business has the same barcode
      {"caf-01", catalogue.cafe},         // SKU in any case
      {"CAF-01", catalogue.cafe},
      {"7469990000028", catalogue.cafetera},
      {"CAF-02", std::nullopt},  // the other business's SKU
      {"7469990000099", std::nullopt},
      {"CAF-OLD", std::nullopt},  // inactive
      {"cafe", std::nullopt},     // a barcode matches exactly, case included
      {"unknown", std::nullopt},
  };
  for (const auto& s : scans) {
    SCOPED_TRACE("scan '" + s.code + "'");
    auto found = scan_pos_product(tx, catalogue.org, catalogue.store, s.code);
    ASSERT_TRUE(found) << found.error().full_text();
    std::optional<std::int64_t> got;
    if (*found) got = (*found)->id;
    EXPECT_EQ(got, s.expected);
    auto plain = ids(tx.exec_params(kPlainScan, catalogue.org, s.code));
    EXPECT_EQ(got, plain.empty() ? std::nullopt : std::optional<std::int64_t>(plain[0]));
  }
}

// What the login's statements did to the catalogue table, read from the
// backend's counters not yet reported (they only grow within a transaction),
// whether the plan is the login's own or a function's: full reads, index
// scans, and rows read either way.
struct TableReads {
  std::int64_t seq_scans = 0;
  std::int64_t index_scans = 0;
  std::int64_t rows_read = 0;
  TableReads operator-(const TableReads& o) const {
    return {seq_scans - o.seq_scans, index_scans - o.index_scans, rows_read - o.rows_read};
  }
};
TableReads product_reads(pqxx::transaction_base& tx) {
  auto row = tx.exec1(
      "SELECT coalesce(seq_scan, 0), coalesce(idx_scan, 0), coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) "
      "FROM pg_stat_xact_user_tables WHERE relid = 'pos.products'::regclass");
  return {row[0].as<std::int64_t>(), row[1].as<std::int64_t>(), row[2].as<std::int64_t>()};
}

TEST_F(ShopScale, TheLoginReadsTheCatalogueThroughIndexesOnly) {
  auto conn = business_connection();
  struct Step {
    std::string what;
    std::function<void(pqxx::transaction_base&)> run;
  };
  const std::vector<Step> steps = {
      {"name search", [](auto& tx) { (void)search_pos_products(tx, catalogue.org, catalogue.store, "molido", {}, 60); }},
      {"accented search", [](auto& tx) { (void)search_pos_products(tx, catalogue.org, catalogue.store, "007 ñoño", {}, 60); }},
      {"SKU search", [](auto& tx) { (void)search_pos_products(tx, catalogue.org, catalogue.store, "gen-29", {}, 60); }},
      {"first page", [](auto& tx) { (void)search_pos_products(tx, catalogue.org, catalogue.store, "", {}, 60); }},
      {"scan by barcode", [](auto& tx) { (void)scan_pos_product(tx, catalogue.org, catalogue.store, "7469990000011"); }},
      {"scan by SKU", [](auto& tx) { (void)scan_pos_product(tx, catalogue.org, catalogue.store, "gen-17"); }},
      {"scan of an unknown code", [](auto& tx) { (void)scan_pos_product(tx, catalogue.org, catalogue.store, "X-404"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    pqxx::work tx(conn.get());
    auto before = product_reads(tx);
    step.run(tx);
    auto reads = product_reads(tx) - before;
    EXPECT_EQ(reads.seq_scans, 0);
    EXPECT_GE(reads.index_scans, 1);
    // A few hundred rows at most, of the 20,000 of the business: an index
    // scan of the business's whole catalogue would count here too.
    EXPECT_LE(reads.rows_read, 400);
  }

  // The plan of the login's own statement: products reached by id, not read whole.
  pqxx::work tx(conn.get());
  std::string plan;
  for (const auto& row : tx.exec_params(
           "EXPLAIN SELECT p.id FROM pos.products p\n"
           " WHERE p.id = ANY(ARRAY(SELECT pos.search_product_ids($1, NULL, 60))) AND p.organization_id = $2\n"
           "   AND p.is_active ORDER BY p.name LIMIT 60",
           "cafe", catalogue.org))
    plan += row[0].as<std::string>() + "\n";
  EXPECT_NE(plan.find("products_pkey"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan on products"), std::string::npos) << plan;
  // The plain filter, for contrast: under the policy the login cannot use the
  // name or SKU indexes and reads the table whole.
  plan.clear();
  for (const auto& row : tx.exec_params(std::string("EXPLAIN ") + kPlainSearch, catalogue.org, "cafe",
                                        std::optional<std::int64_t>{}))
    plan += row[0].as<std::string>() + "\n";
  EXPECT_EQ(plan.find("products_name_unaccent_trgm"), std::string::npos) << plan;
}

// The session variable is the only way in: an unset business finds nothing,
// and another business's session finds its own rows, never these.
TEST_F(ShopScale, TheSearchFunctionsAnswerOnlyForTheSessionsBusiness) {
  {
    auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext{std::nullopt, catalogue.user, false});
    ASSERT_TRUE(conn);
    pqxx::work tx(conn->get());
    EXPECT_TRUE(tx.exec("SELECT pos.search_product_ids('', NULL, 60)").empty());
    EXPECT_TRUE(tx.exec1("SELECT pos.scan_product_id('7469990000011')")[0].is_null());
  }
  auto conn = db::db_conn(*TestCluster::shared().state()->pool(),
                          db::RequestContext{catalogue.other_org, catalogue.other_user, false});
  ASSERT_TRUE(conn);
  pqxx::work tx(conn->get());
  EXPECT_EQ(tx.exec1("SELECT pos.scan_product_id('7469990000011')")[0].as<std::int64_t>(), catalogue.other_cafe);
  EXPECT_EQ(ids(tx.exec("SELECT pos.search_product_ids('caf', NULL, 60)")),
            std::vector<std::int64_t>{catalogue.other_cafe});
  EXPECT_TRUE(tx.exec("SELECT pos.search_product_ids('molido', NULL, 60)").empty());
}

// Fifty checkouts of one store at once, with NCF: every number and NCF is
// handed out once, without gaps, each sale's pair agrees with its audit row,
// and no stand-in number is left behind.
TEST(Checkouts, NumbersAndNcfsStayConsecutiveUnderFiftyAtOnce) {
  constexpr int kCheckouts = 50;
  TestCluster::shared().reset_data();
  struct Shop {
    std::int64_t org, store, user, rice, soda;
  };
  Shop s = admin().write([](pqxx::work& tx) {
    Shop out{};
    out.org = test::insert_business(tx, {.name = "Colmado Rápido", .slug = "rapido"});
    out.store = test::insert_store(tx, {.org = out.org, .name = "Principal", .code = "PRIN", .is_default = true});
    out.user = test::insert_user(tx, {.email = "caja@rapido.do", .name = "Caja"});
    test::insert_membership(tx, {.org = out.org, .user = out.user, .default_store = out.store, .role = "cashier"});
    out.rice = test::insert_product(tx, {.org = out.org, .name = "Arroz", .sku = "ARR", .price = "50.00"});
    out.soda = test::insert_product(tx, {.org = out.org, .name = "Refresco", .sku = "REF", .price = "25.00"});
    test::insert_stock(tx, out.org, out.store, out.rice, "500.000");
    tx.exec_params(
        "INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_start, range_end, next_number) "
        "VALUES ($1, 'B02', 1, 1000, 1)",
        out.org);
    return out;
  });
  test::sign_in({.user = s.user, .org = s.org, .store = s.store, .permissions = {"org.sales.create"}});

  // Half the sales carry two lines of one product (one movement each), half two products.
  std::vector<std::future<Outcome>> pending;
  for (int i = 0; i < kCheckouts; ++i) {
    json second = i % 2 ? json{{"product_id", s.rice}} : json{{"product_id", s.soda}};
    json input = {{"lines", json::array({json{{"product_id", s.rice}, {"milli_qty", 2000}}, second})},
                  {"payments", json::array({json{{"kind", "CASH"}, {"amount", 100000}}})},
                  {"ncf_type", "B02"}};
    pending.push_back(send_command("pos_checkout", json{{"input", input}}));
  }
  std::set<std::int64_t> numbers;
  std::set<std::string> ncfs;
  for (auto& f : pending) {
    Outcome a = f.get();
    ASSERT_TRUE(a.ok) << a.error;
    numbers.insert(a.value["number"].get<std::int64_t>());
    ncfs.insert(a.value["ncf"].get<std::string>());
  }
  test::sign_out();
  ASSERT_EQ(numbers.size(), std::size_t{kCheckouts});
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kCheckouts);
  ASSERT_EQ(ncfs.size(), std::size_t{kCheckouts});
  EXPECT_EQ(*ncfs.begin(), "B0200000001");
  EXPECT_EQ(*ncfs.rbegin(), "B0200000050");

  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales WHERE number < 1 OR ncf IS NULL OR ncf_type <> 'B02'"),
            0);
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales s JOIN audit.events e ON e.entity_id = s.id::text "
                       "WHERE e.verb = 'sale.completed' AND (e.after->>'number')::bigint = s.number "
                       "AND e.after->>'ncf' = s.ncf"),
            kCheckouts);
  EXPECT_EQ(admin().id("SELECT next_sale FROM pos.store_counters WHERE store_id = $1", s.store), kCheckouts + 1);
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sale_items"), 2 * kCheckouts);
  // Each product's ledger is one unbroken chain down from the stock it started with.
  EXPECT_EQ(admin().row("SELECT quantity::text FROM inv.stock WHERE product_id = $1", s.rice)[0].as<std::string>(),
            "375.000");
  EXPECT_EQ(admin().id("SELECT count(*) FROM (SELECT balance_after, lag(balance_after) OVER (ORDER BY id) AS before,\n"
                       "  quantity FROM inv.movements WHERE product_id = $1) m\n"
                       " WHERE m.before IS NOT NULL AND m.balance_after <> m.before + m.quantity",
                       s.rice),
            0);
  EXPECT_EQ(admin().id("SELECT count(*) FROM inv.movements WHERE product_id = $1", s.rice), kCheckouts * 3 / 2);
}

// A boot whose migrations are all in place forces no checkpoint; one that
// applied something still does.
TEST(Migrations, NothingAppliedForcesNoCheckpoint) {
  auto& cluster = TestCluster::shared();
  {
    auto root = cluster.admin();
    pqxx::nontransaction tx(*root);
    tx.exec("CREATE DATABASE checkpoint_probe");
  }
  auto db = cluster.db();
  auto conn = db::db_connect(db, db.admin_user, db.admin_password, "checkpoint_probe");
  ASSERT_TRUE(conn) << conn.error().full_text();
  auto last_checkpoint = [&] {
    pqxx::nontransaction tx(**conn);
    return tx.exec1("SELECT checkpoint_lsn::text FROM pg_control_checkpoint()")[0].as<std::string>();
  };
  std::string before = last_checkpoint();
  auto first = db::run_migrations(**conn, db);
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_FALSE(first->empty());
  std::string after_first = last_checkpoint();
  EXPECT_NE(after_first, before);

  auto again = db::run_migrations(**conn, db);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(last_checkpoint(), after_first);
}

}  // namespace
