// Reads at shop scale: `pos_search`, `pos_scan`, `pos_bootstrap`,
// `daily_report` and a date-filtered `sales_list`, then the back office's
// `products_list`, `customers_list`, `global_search`, `sales_list` counted,
// `inventory_list` and `dashboard_stats`, through the dispatcher (as the
// restricted application login, under row-level security), each beside its
// floor measured in the same run: the best indexed query for the same rows,
// sent bare through libpq as the administrator (who is not held by the
// policies) with the login's settings, every row received; prepared once,
// but for the searches by text, which are planned with the text known as the
// program plans them. With KV_TEST_DATA_DIR naming
// a folder, a second run of the same size reads the data kept there.
//
// Build:  cmake --build build -j4 --target shop_bench
// Run:    build/bench/shop_bench [rounds=60] [products=100000] [sales=50000]
//
// It boots a throw-away cluster, generates two businesses with the same
// number of products (accented names, SKUs, barcodes), 1,200 customers each,
// 50,000 sales over 100 days in the first one (made by the shop generator,
// tests/support/shop_history.sql: with their lines, payments, movements and
// audit rows; every fifth to a customer, a third with an NCF, some on
// credit) and a small third business, then prints one line per
// figure: the median time of the command, of its floor, and their ratio.
// Nothing is asserted.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "commands/sales_list_sql.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"
#include "support/shop_history.hpp"

using namespace kv;
using kv::test::TestCluster;
using kv::bench::Clock;
using kv::bench::ms_since;
using kv::bench::Admin;
using kv::bench::App;
using kv::bench::argument;
using kv::bench::Figure;
using kv::bench::measure;

namespace {

// ---- the data ---------------------------------------------------------------------

// Names are a product word, a brand word and a size, so a one-word search
// matches about a twentieth of the catalogue and two words a few hundred.
constexpr const char* kGenerateProducts =
    "INSERT INTO pos.products (organization_id, category_id, name, sku, barcode, price, cost)\n"
    "SELECT $1, $2,\n"
    "       (ARRAY['Café','Azúcar','Jabón','Plátano','Limón','Piña','Ñame','Habichuela','Arroz','Aceite',\n"
    "              'Leche','Galleta','Salami','Queso','Pan','Refresco','Cerveza','Ron','Detergente','Maíz'])[1 + i % 20]\n"
    "       || ' ' || (ARRAY['Santo Domingo','Cibao','Baní','La Vega','Higüey','Samaná','Barahona','Moca',\n"
    "              'Bonao','Azua','Jarabacoa','Montecristi','Neiba'])[1 + (i / 20) % 13]\n"
    "       || ' ' || (1 + i % 997) || ' g #' || i,\n"
    "       'SKU-' || lpad(i::text, 6, '0'), '746' || lpad(i::text, 10, '0'), 10 + i % 500, 5\n"
    "  FROM generate_series(1, $3) i";

// The ids of the big business, its default store, the cashier, and the small business with its
// store, plus barcodes for the scan and search figures. Both generate and kept_world fill it, and
// both build the barcodes with some_barcodes, so one catalogue size always gives the same codes.
struct World {
  std::int64_t org = 0, store = 0, user = 0;
  std::int64_t small_org = 0, small_store = 0;
  std::vector<std::string> barcodes;
};

// Takes every step-th product number, with step products / 200 but at least 1, and formats it the
// way kGenerateProducts builds barcodes ('746' and ten zero-padded digits). For 100,000 products
// the step is 500, giving 1, 501, …, 99501: 200 codes from "7460000000001" to "7460000099501".
// Below 200 products, every product is taken.
std::vector<std::string> some_barcodes(int products) {
  std::vector<std::string> out;
  for (int i = 1; i <= products; i += std::max(1, products / 200)) {
    char code[32];
    std::snprintf(code, sizeof code, "746%010d", i);
    out.push_back(code);
  }
  return out;
}

// Writes the three businesses, their catalogues, customers and payment methods in one admin
// transaction, then the sales history, then VACUUM ANALYZE. The second big business, "otro", holds
// a catalogue of the same size. Every floor must therefore filter by organization among rows that
// belong to someone else.
World generate(int products, int sales) {
  test::AdminDb db;
  World w = db.write([&](pqxx::work& tx) {
    World out;
    out.org = test::insert_business(tx, {.name = "Supermercado Grande", .slug = "grande"});
    out.store = test::insert_store(tx, {.org = out.org, .name = "Principal", .code = "PRIN", .is_default = true});
    out.user = test::insert_user(tx, {.email = "banco@grande.do", .name = "Cajero"});
    auto other = test::insert_business(tx, {.name = "Otro Grande", .slug = "otro"});
    out.small_org = test::insert_business(tx, {.name = "Colmado Chico", .slug = "chico"});
    out.small_store =
        test::insert_store(tx, {.org = out.small_org, .name = "Chico", .code = "CHIC", .is_default = true});
    // The two big businesses get the requested size; the small one gets 200 products, the
    // catalogue that pos_bootstrap is compared against.
    const std::vector<std::pair<std::int64_t, int>> catalogues = {{out.org, products}, {other, products},
                                                                   {out.small_org, 200}};
    for (auto [org, count] : catalogues) {
      auto category = test::insert_category(tx, {.org = org, .name = "General"});
      // Parameters are $1 org, $2 category, $3 count. For i = 21 the name is word 1 + 21 % 20 = 2
      // ('Azúcar'), brand 1 + (21 / 20) % 13 = 2 ('Cibao') and size 22: 'Azúcar Cibao 22 g #21',
      // with SKU 'SKU-000021' and barcode '7460000000021'.
      tx.exec_params(kGenerateProducts, org, category, count);
      // One customer in twenty is a Pérez.
      tx.exec_params("INSERT INTO pos.customers (organization_id, name, phone) SELECT $1, "
                     "CASE WHEN i % 20 = 0 THEN 'Pérez ' ELSE 'Cliente ' END || i, '809-555-' || i "
                     "FROM generate_series(1, 1200) i", org);
      // Two payment methods for each business, both of kind CASH.
      for (const char* key : {"efectivo", "tarjeta"})
        test::insert_payment_method(tx, {.org = org, .key = key, .name = key, .kind = "CASH"});
    }
    // Only the big business's products get stock rows, 100 each at its store. The other businesses
    // have none, so their stock reads as 0 through the floors' COALESCE.
    tx.exec_params("INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) "
                   "SELECT organization_id, $2, id, 100 FROM pos.products WHERE organization_id = $1", out.org,
                   out.store);
    out.barcodes = some_barcodes(products);
    return out;
  });
  // The sales of the last 100 days, from the shop generator.
  test::ShopHistory history{.org = w.org, .store = w.store, .user = w.user};
  // The first day of the history is 100 days before the server's current date, as text.
  history.from = db.row("SELECT (current_date - 100)::text")[0].as<std::string>();
  history.days = 100;
  history.sales = sales;
  // Runs after the write above, so the history is generated over a catalogue and customers that
  // already exist.
  test::generate_shop_history(db.connection(), history);
  // A nontransaction, because PostgreSQL refuses VACUUM inside a transaction block.
  pqxx::nontransaction maintenance(db.connection());
  // Refreshes planner statistics after the bulk inserts, so both the commands and the floors are
  // timed with up-to-date plans.
  maintenance.exec("VACUUM ANALYZE");
  return w;
}

// A folder kept with KV_TEST_DATA_DIR from a run of the same size is read
// again as it is: generating 100,000 products twice takes minutes.
std::optional<World> kept_world(int products, int sales) {
  // Finds the earlier run's data by its fixed slugs, store codes and user email, all written by
  // generate.
  test::AdminDb db;
  // Returns a row only when both businesses exist and the big one has exactly the requested number
  // of products and sales. Data of any other size yields no row, and main then resets and
  // generates afresh.
  auto found = db.exec(
      "SELECT o.id, (SELECT id FROM core.stores WHERE organization_id = o.id AND code = 'PRIN'),\n"
      "       (SELECT id FROM core.users WHERE email = 'banco@grande.do'), k.id,\n"
      "       (SELECT id FROM core.stores WHERE organization_id = k.id AND code = 'CHIC')\n"
      "  FROM core.organizations o, core.organizations k\n"
      " WHERE o.slug = 'grande' AND k.slug = 'chico'\n"
      "   AND (SELECT count(*) FROM pos.products WHERE organization_id = o.id) = $1\n"
      "   AND (SELECT count(*) FROM pos.sales WHERE organization_id = o.id) = $2",
      products, sales);
  // No matching data: the caller wipes the cluster and generates.
  if (found.empty()) return std::nullopt;
  World w;
  w.org = found[0][0].as<std::int64_t>();
  w.store = found[0][1].as<std::int64_t>();
  w.user = found[0][2].as<std::int64_t>();
  w.small_org = found[0][3].as<std::int64_t>();
  w.small_store = found[0][4].as<std::int64_t>();
  // The barcodes are not stored, so they are computed again from the size. This gives the same
  // list generate built.
  w.barcodes = some_barcodes(products);
  return w;
}

// ---- the floors -------------------------------------------------------------------

constexpr const char* kProductColumns =
    "SELECT p.id, p.name, p.sku, p.barcode, p.price, p.unit, p.track_stock, p.sells_loose,\n"
    "       c.color AS category_color, COALESCE(s.quantity, 0) AS stock\n"
    "FROM pos.products p\n"
    "LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1\n"
    "LEFT JOIN pos.categories c ON c.id = p.category_id\n";

// Parameters are $1 store, $2 org and $3 the search text wrapped in '%'. Both the name and the
// pattern pass through the same kv_unaccent(lower(...)), and only the first 60 matches by name are
// returned.
const std::string kFloorNameSearch = std::string(kProductColumns) +
                                     "WHERE p.organization_id = $2 AND p.is_active\n"
                                     "  AND public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower($3))\n"
                                     "ORDER BY p.name LIMIT 60";
// The callers append only a trailing '%', so this is a prefix match, and lower() on both sides
// ignores case. 'sku-0456%' matches SKU-045600 to SKU-045699, at most 60 of them by name.
const std::string kFloorSkuPrefix = std::string(kProductColumns) +
                                    "WHERE p.organization_id = $2 AND p.is_active AND lower(p.sku) LIKE lower($3)\n"
                                    "ORDER BY p.name LIMIT 60";
// Within the unique index's condition, so a prepared plan reads that index.
const std::string kFloorBarcode = std::string(kProductColumns) +
                                  "WHERE p.organization_id = $2 AND p.is_active AND p.barcode = $3 AND p.barcode <> ''";
// The floor both for the empty search and for pos_bootstrap: the first 60 active products by name,
// with their stock at $1.
const std::string kFloorFirstPage =
    std::string(kProductColumns) + "WHERE p.organization_id = $2 AND p.is_active ORDER BY p.name LIMIT 60";

// $3 is a calendar day. Its local midnight and the next day's, converted AT TIME ZONE
// 'America/Santo_Domingo', bound a half-open range. Each sale's distinct payment labels are joined
// with ', ', and a sale with no payments gets ''.
constexpr const char* kFloorDailyRows =
    "SELECT s.id, s.number, s.sold_at, s.total, s.ncf, c.name AS customer,\n"
    "       COALESCE((SELECT string_agg(DISTINCT p.label, ', ') FROM pos.payments p WHERE p.sale_id = s.id), '')\n"
    "  FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id\n"
    " WHERE s.organization_id = $1 AND s.status = 'COMPLETED' AND s.store_id = $2\n"
    "   AND s.sold_at >= $3::date::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    "   AND s.sold_at < ($3::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    " ORDER BY s.sold_at, s.number";
// The same day's completed sales, summed per payment label, largest sum first.
constexpr const char* kFloorDailyByLabel =
    "SELECT p.label, SUM(p.amount) FROM pos.payments p JOIN pos.sales s ON s.id = p.sale_id\n"
    " WHERE s.organization_id = $1 AND s.status = 'COMPLETED' AND s.store_id = $2\n"
    "   AND s.sold_at >= $3::date::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    "   AND s.sold_at < ($3::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    " GROUP BY p.label ORDER BY 2 DESC";
// The sales list names each sale's store.
#define STORE_NAME ", (SELECT st.name FROM core.stores st WHERE st.id = s.store_id) AS store_name"
// $2 and $3 are the first and last days, inclusive, because the upper bound is the day after $3.
// $4 is the offset. Ordering by sold_at then id keeps the pages stable when times tie; page 17 is
// offset 16 × 30 = 480.
constexpr const char* kFloorSalesPage =
    "SELECT s.*, c.name AS customer_name, u.name AS cashier_name" STORE_NAME " FROM pos.sales s\n"
    "  LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id\n"
    " WHERE s.organization_id = $1\n"
    "   AND s.sold_at >= $2::date::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    "   AND s.sold_at < ($3::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    " ORDER BY s.sold_at DESC, s.id DESC LIMIT 30 OFFSET $4";
// Counts the same range as kFloorSalesPage with no limit, for the list's total.
constexpr const char* kFloorSalesCount =
    "SELECT count(*) FROM pos.sales s WHERE s.organization_id = $1\n"
    "   AND s.sold_at >= $2::date::timestamp AT TIME ZONE 'America/Santo_Domingo'\n"
    "   AND s.sold_at < ($3::date + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo'";


// The back office's floors: each the best statement for the same rows.
constexpr const char* kListColumns =
    "SELECT p.*, c.name AS category_name, c.color AS category_color, COALESCE(s.quantity, 0) AS stock\n"
    "FROM pos.products p\n"
    "LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1\n"
    "LEFT JOIN pos.categories c ON c.id = p.category_id\n";
// The products_list page without text: 25 rows, active products before inactive ones, then by
// name, with the stock at $1.
const std::string kFloorListPage =
    std::string(kListColumns) + "WHERE p.organization_id = $2 ORDER BY p.is_active DESC, p.name LIMIT 25";
// Counts every product of the business, active or not, as the unfiltered list shows both.
constexpr const char* kFloorListCount = "SELECT count(*) FROM pos.products WHERE organization_id = $1";
// $3 arrives as '%text%'. The name is compared through kv_unaccent(lower(...)), while the SKU and
// the barcode are compared with ILIKE.
constexpr const char* kFloorTextMatch =
    "(public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower($3)) OR p.sku ILIKE $3 OR p.barcode ILIKE $3)";
// The matching ids first, through the trigram indexes, then the page in the
// list's index order: a common word matches thousands of products, whose rows
// a plain filter would fetch and sort.
const std::string kFloorListTextPage =
    std::string(kListColumns) +
    "WHERE p.organization_id = $2 AND p.id = ANY(ARRAY(SELECT p.id FROM pos.products p\n"
    "  WHERE p.organization_id = $2 AND $1::bigint > 0 AND " + kFloorTextMatch +
    ")) ORDER BY p.is_active DESC, p.name LIMIT 25";
// The term $1::bigint > 0 is true for a positive store id. It gives $1 a type the server can
// infer, so the count takes the same three parameters {store, org, pattern} as the page.
const std::string kFloorListTextCount =
    std::string("SELECT count(*) FROM pos.products p WHERE p.organization_id = $2 AND $1::bigint > 0 AND ") +
    kFloorTextMatch;
// An empty $2 lists every customer. Otherwise $2 is matched as a substring of the name, phone or
// document number. Each row carries the count and sum of that customer's completed sales.
constexpr const char* kFloorCustomersPage =
    "SELECT c.*,\n"
    "(SELECT count(*) FROM pos.sales s WHERE s.organization_id = c.organization_id AND s.customer_id = c.id\n"
    "   AND s.status = 'COMPLETED') AS sales_count,\n"
    "(SELECT COALESCE(SUM(s.total), 0) FROM pos.sales s WHERE s.organization_id = c.organization_id\n"
    "   AND s.customer_id = c.id AND s.status = 'COMPLETED') AS total_spent\n"
    "FROM pos.customers c WHERE c.organization_id = $1\n"
    "  AND ($2 = '' OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower('%' || $2 || '%'))\n"
    "       OR c.phone ILIKE '%' || $2 || '%' OR c.doc_number ILIKE '%' || $2 || '%')\n"
    "ORDER BY c.is_active DESC, c.name LIMIT 25";
// The same predicate as kFloorCustomersPage, counted without the limit.
constexpr const char* kFloorCustomersCount =
    "SELECT count(*) FROM pos.customers c WHERE c.organization_id = $1\n"
    "  AND ($2 = '' OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower('%' || $2 || '%'))\n"
    "       OR c.phone ILIKE '%' || $2 || '%' OR c.doc_number ILIKE '%' || $2 || '%')";
// The stock of the twenty listed only, read after the limit.
const std::string kFloorSearchProducts =
    std::string("SELECT p.id, p.name, p.sku, p.barcode, p.price,\n"
                "       coalesce((SELECT quantity FROM inv.stock WHERE store_id = $1 AND product_id = p.id), 0)\n"
                "  FROM pos.products p WHERE p.organization_id = $2 AND ") +
    kFloorTextMatch + "\n ORDER BY p.name LIMIT 20";
// The union removes duplicates among three sets: up to 20 newest sales whose NCF matches, the sale
// numbered $3, and up to 20 newest per customer whose name matches $2. Of these, the newest 20 are
// returned. The callers pass "-1" as $3.
constexpr const char* kFloorSearchSales =
    "SELECT s.*, c.name AS customer_name, u.name AS cashier_name FROM pos.sales s\n"
    "  LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id\n"
    " WHERE s.id IN ((SELECT id FROM pos.sales WHERE organization_id = $1 AND ncf ILIKE $2\n"
    "                  ORDER BY sold_at DESC, id DESC LIMIT 20)\n"
    "                UNION (SELECT id FROM pos.sales WHERE organization_id = $1 AND number = $3)\n"
    "                UNION (SELECT b.id FROM pos.customers k CROSS JOIN LATERAL\n"
    "                         (SELECT id FROM pos.sales WHERE organization_id = $1 AND customer_id = k.id\n"
    "                           ORDER BY sold_at DESC, id DESC LIMIT 20) b\n"
    "                        WHERE k.organization_id = $1 AND k.name ILIKE $2))\n"
    " ORDER BY s.sold_at DESC, s.id DESC LIMIT 20";
// Up to 20 matching customers by name, with the balance shown in the search.
constexpr const char* kFloorSearchCustomers =
    "SELECT id, name, phone, doc_number, balance FROM pos.customers WHERE organization_id = $1 AND "
    "(public.kv_unaccent(lower(name)) LIKE public.kv_unaccent(lower($2)) OR phone ILIKE $2 OR doc_number ILIKE $2) "
    "ORDER BY name LIMIT 20";
// The unfiltered sales_list page: the business's 30 newest sales, with the customer, cashier and
// store names.
constexpr const char* kFloorLatestSales =
    "SELECT s.*, c.name AS customer_name, u.name AS cashier_name" STORE_NAME " FROM pos.sales s\n"
    "  LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id\n"
    " WHERE s.organization_id = $1 ORDER BY s.sold_at DESC, s.id DESC LIMIT 30";
// The count for the unfiltered sales_list page.
constexpr const char* kFloorAllSalesCount = "SELECT count(*) FROM pos.sales WHERE organization_id = $1";
// A searched list: the matching customers' sales through the (business,
// customer) index, with the NCFs and the number that match, newest first.
#define MATCHED_SALES                                                                                     \
  "SELECT x.id FROM pos.customers k JOIN pos.sales x ON x.organization_id = $1 AND x.customer_id = k.id\n" \
  " WHERE k.organization_id = $1 AND public.kv_unaccent(lower(k.name)) LIKE public.kv_unaccent(lower($2))\n" \
  "UNION SELECT id FROM pos.sales WHERE organization_id = $1 AND (ncf ILIKE $2 OR number = $3)"
// MATCHED_SALES takes every sale of each matching customer, not just the newest, and unites them
// with the NCF and number matches. The page is the newest 30 of that set.
constexpr const char* kFloorSearchedSalesPage =
    "SELECT s.*, c.name AS customer_name, u.name AS cashier_name" STORE_NAME " FROM pos.sales s\n"
    "  LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id\n"
    " WHERE s.id IN (" MATCHED_SALES ") ORDER BY s.sold_at DESC, s.id DESC LIMIT 30";
// Counts the same matched set as kFloorSearchedSalesPage, so the page and the count agree.
constexpr const char* kFloorSearchedSalesCount = "SELECT count(*) FROM (" MATCHED_SALES ") m";
// Each filter its own statement, without the command's CASE over the filter:
// every row of the catalogue with its stock, or the stock rows under the
// minimum first (a product low but not out has a stock row above zero).
constexpr const char* kFloorAllStockRows =
    "SELECT p.id, p.name, p.sku, p.barcode, p.unit, coalesce(k.name, '—'), p.cost, p.price, p.min_stock, q.on_hand,\n"
    "       q.on_hand * p.cost, q.on_hand * p.price\n"
    "  FROM pos.products p LEFT JOIN pos.categories k ON k.id = p.category_id\n"
    "  LEFT JOIN inv.stock st ON (st.store_id, st.product_id) = ($2, p.id)\n"
    "  CROSS JOIN LATERAL (SELECT coalesce(st.quantity, 0) AS on_hand) q\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock ORDER BY p.name, p.id";
// The min_stock test sits in the join, so only rows at or under the minimum join. quantity > 0
// drops products that are out, and products without a stock row never appear.
constexpr const char* kFloorLowStockRows =
    "SELECT p.id, p.name, p.sku, p.barcode, p.unit, coalesce(k.name, '—'), p.cost, p.price, p.min_stock, st.quantity,\n"
    "       st.quantity * p.cost, st.quantity * p.price\n"
    "  FROM inv.stock st JOIN pos.products p ON p.id = st.product_id AND p.min_stock >= st.quantity\n"
    "  LEFT JOIN pos.categories k ON k.id = p.category_id\n"
    " WHERE st.store_id = $2 AND st.quantity > 0 AND p.organization_id = $1 AND p.is_active AND p.track_stock\n"
    " ORDER BY p.name, p.id";
// The store's stock value at cost and at price, the units on hand, and how many products have
// stock above zero, counting active products only. COALESCE turns an empty store's sums into 0.
constexpr const char* kFloorValuation =
    "SELECT COALESCE(SUM(s.quantity * p.cost), 0), COALESCE(SUM(s.quantity * p.price), 0),\n"
    "       COALESCE(SUM(s.quantity), 0), count(*) FILTER (WHERE s.quantity > 0)\n"
    "  FROM inv.stock s JOIN pos.products p ON p.id = s.product_id\n"
    " WHERE s.organization_id = $1 AND s.store_id = $2 AND p.is_active";
// Five statements run in a loop, each with ($1 org, $2 store): today's completed sales count and
// total since local midnight; active tracked products at or below their minimum, where a missing
// stock row counts as 0; the business's outstanding due total; the active product count; the
// store's 8 newest sales. The third and fourth mention $2 only in $2::bigint > 0, so all five take
// the same two parameters.
const std::vector<const char*> kFloorDashboard = {
    "SELECT count(*), COALESCE(SUM(total), 0) FROM pos.sales WHERE organization_id = $1 AND store_id = $2\n"
    "   AND status = 'COMPLETED' AND sold_at >= (now() AT TIME ZONE 'America/Santo_Domingo')::date::timestamp\n"
    "   AT TIME ZONE 'America/Santo_Domingo'",
    "SELECT count(*) FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $2\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock AND COALESCE(st.quantity, 0) <= p.min_stock",
    "SELECT COALESCE(SUM(due_total), 0) FROM pos.sales WHERE organization_id = $1 AND status = 'COMPLETED'\n"
    "   AND due_total > 0 AND $2::bigint > 0",
    "SELECT count(*) FROM pos.products WHERE organization_id = $1 AND is_active AND $2::bigint > 0",
    "SELECT s.*, c.name AS customer_name, u.name AS cashier_name FROM pos.sales s\n"
    "  LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id\n"
    " WHERE s.organization_id = $1 AND s.store_id = $2 ORDER BY s.sold_at DESC, s.id DESC LIMIT 8"};

// Today's date in Santo Domingo minus days_ago, as 'YYYY-MM-DD' text, read from the server through
// a new admin connection on each call.
std::string local_day(int days_ago) {
  test::AdminDb db;
  return db.row("SELECT ((now() AT TIME ZONE 'America/Santo_Domingo')::date - $1::int)::text", days_ago)[0]
      .as<std::string>();
}


// The back office of the big business, as its manager.
void back_office(const World& w, int rounds, int products) {
  // The permissions cover the commands measured below: products (with cost), customers, sales,
  // inventory and the dashboard.
  test::sign_in({.user = w.user,
                 .org = w.org,
                 .store = w.store,
                 .permissions = {"org.products.view", "org.products.cost.view", "org.customers.view",
                                 "org.sales.view", "org.inventory.view", "org.dashboard.view"},
                 .name = "Encargado"});
  App app;
  Admin admin;
  // The floors send their parameters as text, so the ids are formatted once.
  std::string org = std::to_string(w.org), store = std::to_string(w.store);
  // The floor without text runs the unfiltered count and page, each prepared once. With text, it
  // runs the text count and page through run_planned, with '%text%' as $3.
  auto list = [&](const char* name, json args, const std::string& text) {
    measure(name, rounds, [&](int) { app.run("products_list", args); },
            [&](int) {
              if (text.empty()) {
                admin.run(kFloorListCount, {org});
                admin.run(kFloorListPage.c_str(), {store, org});
              } else {
                admin.run_planned(kFloorListTextCount.c_str(), {store, org, "%" + text + "%"});
                admin.run_planned(kFloorListTextPage.c_str(), {store, org, "%" + text + "%"});
              }
            });
  };
  list("products_list (first page)", json::object(), "");
  // One product in twenty is a Café, so at 100,000 products the name branch matches 5,000 rows,
  // and the page must pick 25 of them.
  list("products_list (q=cafe)", {{"q", "cafe"}}, "cafe");
  // The SKU and the barcode of a product a tenth of the way into the catalogue.
  char sku[32], barcode[32];
  // With 100,000 products this is product 10,000: 'SKU-010000' and '7460000010000'. The SKU
  // pattern matches that one SKU, and the barcode pattern that one barcode.
  std::snprintf(sku, sizeof sku, "SKU-%06d", products / 10);
  std::snprintf(barcode, sizeof barcode, "746%010d", products / 10);
  list("products_list (SKU)", {{"q", sku}}, sku);
  list("products_list (barcode)", {{"q", barcode}}, barcode);

  // Page 1 of customers_list, matched by two statements: the count, then the 25-row page, both
  // planned with the text.
  auto customers = [&](const char* name, const std::string& text) {
    measure(name, rounds, [&](int) { app.run("customers_list", {{"q", text}, {"page", 1}}); },
            [&](int) {
              admin.run_planned(kFloorCustomersCount, {org, text});
              admin.run_planned(kFloorCustomersPage, {org, text});
            });
  };
  // An empty q lists all 1,200 customers, and the page shows 25 of them.
  customers("customers_list (page 1)", "");
  // One customer in twenty, 60 of the 1,200, is named Pérez.
  customers("customers_list (q=perez)", "perez");

  // The global search's floor is three statements, each planned with the pattern: products with
  // their stock, sales, then customers.
  auto search = [&](const char* name, const std::string& text) {
    measure(name, rounds, [&](int) { app.run("global_search", {{"q", text}}); },
            [&](int) {
              std::string pattern = "%" + text + "%";
              admin.run_planned(kFloorSearchProducts.c_str(), {store, org, pattern});
              admin.run_planned(kFloorSearchSales, {org, pattern, "-1"});
              admin.run_planned(kFloorSearchCustomers, {org, pattern});
            });
  };
  search("global_search (cafe)", "cafe");
  search("global_search (perez)", "perez");

  // The unfiltered list, counted: the newest 30 sales and the count of all 50,000, each prepared
  // once.
  measure("sales_list (no filter, counted)", rounds, [&](int) { app.run("sales_list", {{"page", 1}}); },
          [&](int) {
            admin.run(kFloorLatestSales, {org});
            admin.run(kFloorAllSalesCount, {org});
          });
  // The floor sends the same '%perez%' and "-1" to the page and to the count.
  measure("sales_list (q=perez, counted)", rounds, [&](int) { app.run("sales_list", {{"q", "perez"}, {"page", 1}}); },
          [&](int) {
            admin.run(kFloorSearchedSalesPage, {org, "%perez%", "-1"});
            admin.run(kFloorSearchedSalesCount, {org, "%perez%", "-1"});
          });
  // Fewer rounds, at least 5, because the "all" filter reads every tracked row of the catalogue:
  // 60 rounds give 10, and 12 rounds give 5.
  auto stock = [&](const char* name, const std::string& filter) {
    measure(name, std::max(5, rounds / 6), [&](int) { app.run("inventory_list", {{"filter", filter}}); },
            [&](int) {
              // Each filter has its own statement, followed by the store's valuation.
              admin.run(filter == "low" ? kFloorLowStockRows : kFloorAllStockRows, {org, store});
              admin.run(kFloorValuation, {org, store});
            });
  };
  stock("inventory_list (all rows)", "all");
  stock("inventory_list (low)", "low");
  measure("dashboard_stats", rounds, [&](int) { app.run("dashboard_stats", json::object()); },
          [&](int) {
            // Every dashboard statement takes the same {org, store}.
            for (const char* sql : kFloorDashboard) admin.run(sql, {org, store});
          });
}

}  // namespace

int main(int argc, char** argv) {
  // Positional arguments: rounds, then products per big business, then sales, each with its
  // default.
  int rounds = argument(argc, argv, 1, 60);
  int products = argument(argc, argv, 2, 100000);
  int sales = argument(argc, argv, 3, 50000);
  std::printf("booting a throw-away cluster…\n");
  // Data already kept for this size is read again. Otherwise the cluster's data is wiped first, so
  // generate does not meet the slugs and email of an earlier run.
  std::optional<World> kept = kept_world(products, sales);
  if (kept) {
    std::printf("reading the kept folder's %d products and %d sales again\n", products, sales);
  } else {
    TestCluster::shared().reset_data();
    std::printf("generating %d products in each of two businesses and %d sales…\n", products, sales);
  }
  // The copy from the kept data, or a fresh world from generate.
  World w = kept ? *kept : generate(products, sales);

  // The figures up to the small catalogue's bootstrap are measured as this cashier in the big
  // business.
  test::sign_in({.user = w.user,
                 .org = w.org,
                 .store = w.store,
                 .permissions = {"org.sales.create", "org.sales.view", "org.reports.view", "org.cash.manage"},
                 .name = "Cajero"});
  App app;
  Admin admin;
  std::string org = std::to_string(w.org), store = std::to_string(w.store);
  // Round i uses terms[i % 6] for both the command and its floor. The floor wraps the whole text,
  // spaces included, in one '%…%' pattern: 'pina bani' becomes '%pina bani%'.
  const std::vector<std::string> terms = {"azucar", "limón", "pina bani", "jabon samana 4", "cafe", "ñame cibao"};
  // No generated barcode starts with '740' or lacks digits, so none of these codes is found.
  const std::vector<std::string> unknown = {"7400000000000", "NO-SUCH-SKU", "X"};

  // The header matches the columns measure prints for each figure.
  std::printf("%d rounds, medians in ms\n%-34s %10s %10s %8s %10s\n", rounds, "figure", "app", "floor", "ratio",
              "app first");
  // The command and its floor receive the same term in the same round.
  measure("pos_search (name)", rounds,
          [&](int i) { app.run("pos_search", {{"q", terms[static_cast<std::size_t>(i) % terms.size()]}, {"categoryId", nullptr}}); },
          [&](int i) { admin.run_planned(kFloorNameSearch.c_str(), {store, org, "%" + terms[static_cast<std::size_t>(i) % terms.size()] + "%"}); });
  // The mixed case checks that case does not matter; the floor appends only '%' to each.
  const std::vector<std::string> sku_starts = {"SKU-00012", "sku-0456", "SKU-09", "sku-03141"};
  measure("pos_search (SKU prefix)", rounds,
          [&](int i) { app.run("pos_search", {{"q", sku_starts[static_cast<std::size_t>(i) % sku_starts.size()]}, {"categoryId", nullptr}}); },
          [&](int i) { admin.run_planned(kFloorSkuPrefix.c_str(), {store, org, sku_starts[static_cast<std::size_t>(i) % sku_starts.size()] + "%"}); });
  // A whole barcode typed into the search. Its floor is the exact-barcode read, prepared once, as
  // for a scan.
  measure("pos_search (whole barcode typed)", rounds,
          [&](int i) { app.run("pos_search", {{"q", w.barcodes[static_cast<std::size_t>(i) % w.barcodes.size()]}, {"categoryId", nullptr}}); },
          [&](int i) { admin.run(kFloorBarcode.c_str(), {store, org, w.barcodes[static_cast<std::size_t>(i) % w.barcodes.size()]}); });
  measure("pos_scan (barcode)", rounds,
          [&](int i) { app.run("pos_scan", {{"code", w.barcodes[static_cast<std::size_t>(i) % w.barcodes.size()]}}); },
          [&](int i) { admin.run(kFloorBarcode.c_str(), {store, org, w.barcodes[static_cast<std::size_t>(i) % w.barcodes.size()]}); });
  // A miss costs a failed index probe. Its floor is the same barcode read, which returns no rows.
  measure("pos_scan (unknown code)", rounds,
          [&](int i) { app.run("pos_scan", {{"code", unknown[static_cast<std::size_t>(i) % unknown.size()]}}); },
          [&](int i) { admin.run(kFloorBarcode.c_str(), {store, org, unknown[static_cast<std::size_t>(i) % unknown.size()]}); });
  // With an empty q, the first page by name is what is returned.
  measure("pos_search (empty: first page)", rounds,
          [&](int) { app.run("pos_search", {{"q", ""}, {"categoryId", nullptr}}); },
          [&](int) { admin.run(kFloorFirstPage.c_str(), {store, org}); });

  // The report day is 40 days ago; the list range runs from 12 to 10 days ago, three days
  // inclusive. Both fall inside the 100-day history.
  std::string day = local_day(40), from = local_day(12), to = local_day(10);
  measure("daily_report (one day)", rounds, [&](int) { app.run("daily_report", {{"date", day}}); },
          [&](int) {
            // Two floors: the day's rows, then its totals per payment label.
            admin.run(kFloorDailyRows, {org, store, day});
            admin.run(kFloorDailyByLabel, {org, store, day});
          });
  // The same answer beside the program's own statements, prepared as it
  // prepares them and received whole: what building the answer costs.
  measure("daily_report (its statements)", rounds, [&](int) { app.run("daily_report", {{"date", day}}); },
          [&](int) {
            // The whole day: a limit no day reaches.
            admin.run(sales_list_sql::kDailyRows, {org, store, day, "9223372036854775807"});
            // The program's own per-label statement, fed the same day.
            admin.run(sales_list_sql::kDailyByLabel, {org, store, day});
          });
  // The first page of the three-day range, with its count.
  measure("sales_list (3 days, page 1)", rounds,
          [&](int) { app.run("sales_list", {{"from", from}, {"to", to}, {"page", 1}}); },
          [&](int) {
            admin.run(kFloorSalesPage, {org, from, to, "0"});
            admin.run(kFloorSalesCount, {org, from, to});
          });
  // 500 sales a day: page 17 is the last one, short, so no count is needed.
  measure("sales_list (one day, last page)", rounds,
          [&](int) { app.run("sales_list", {{"from", day}, {"to", day}, {"page", 17}}); },
          [&](int) { admin.run(kFloorSalesPage, {org, day, day, "480"}); });

  // Flat in catalogue size: the big business's start-up beside a 200-product one's.
  Figure big = measure("pos_bootstrap (big catalogue)", rounds, [&](int) { app.run("pos_bootstrap", json::object()); },
                       [&](int) { admin.run(kFloorFirstPage.c_str(), {store, org}); });
  // Switches to the 200-product business, with only the permission bootstrap needs.
  test::sign_in({.user = w.user,
                 .org = w.small_org,
                 .store = w.small_store,
                 .permissions = {"org.sales.create"},
                 .name = "Cajero"});
  // A separate App, created after this sign-in, for the small business.
  App small_app;
  // The floor is the same first-page read, against the small store and business.
  Figure small = measure("pos_bootstrap (200 products)", rounds,
                         [&](int) { small_app.run("pos_bootstrap", json::object()); },
                         [&](int) { admin.run(kFloorFirstPage.c_str(), {std::to_string(w.small_store),
                                                                        std::to_string(w.small_org)}); });
  // App time for the big catalogue over app time for the small one: near 1 when start-up does not
  // grow with the catalogue.
  std::printf("pos_bootstrap big / small catalogue: %.2f\n", big.app_ms / small.app_ms);

  // back_office signs in as the manager of the big business before its own figures.
  back_office(w, rounds, products);
  test::sign_out();
  return 0;
}
