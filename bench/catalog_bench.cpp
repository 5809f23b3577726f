// Product list speed: `products_list` through the dispatcher over a catalogue
// of 100,000 products (beside a second business of the same size, so that
// row-level security has something to filter), next to the same two
// statements sent bare on one connection of the application login (the
// floor), measured in the same run on the same cluster.
//
// Build:  cmake --build build -j4 --target catalog_bench
// Run:    build/bench/catalog_bench [products=100000] [calls=100]
//
// Prints, per filter, the mean time of one list through the dispatcher and
// bare, and their ratio. Nothing is asserted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "db/connection.hpp"
#include "services/product_search.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::bench::Clock;
using kv::bench::ms_since;
using kv::bench::Shop;
using kv::test::TestCluster;

namespace {

// `count` products per business; one in a thousand is a "Café", every tenth
// has stock, SKUs run PRD-000001 … and barcodes 746… .
Shop build_shops(int count) {
  return bench::two_businesses("Encargado", [count](pqxx::work& tx, const Shop& s) {
    tx.exec_params(
        "INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, min_stock)\n"
        "SELECT $1, CASE WHEN i % 1000 = 0 THEN 'Café molido ' ELSE 'Producto ' END || i,\n"
        "       'PRD-' || lpad(i::text, 6, '0'), '746' || lpad(i::text, 10, '0'), 100, 50, 5\n"
        "FROM generate_series(1, $2) AS i",
        s.org, count);
    tx.exec_params(
        "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)\n"
        "SELECT organization_id, $2, id, id % 20 FROM pos.products WHERE organization_id = $1 AND id % 10 = 0",
        s.org, s.store);
  });
}

struct Filter {
  const char* name;
  json args;
};

double through_dispatcher(Dispatcher& dispatcher, const json& args, int calls) {
  return bench::mean_dispatch_ms(dispatcher, "products_list", args, calls);
}

// The count and the page the command sends, with the same filter text.
double bare(db::Connection& conn, const Shop& s, const json& args, int calls) {
  const std::string filter = std::string("WHERE p.organization_id = $2 AND ") + std::string(kCatalogueTextMatch) +
                             " AND ($4::bigint IS NULL OR p.category_id = $4)"
                             " AND (NOT $5 OR (p.track_stock AND COALESCE(s.quantity, 0) <= p.min_stock))";
  const std::string count =
      "SELECT count(*) FROM pos.products p LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1 " + filter;
  const std::string page =
      "SELECT p.*, c.name AS category_name, c.color AS category_color, COALESCE(s.quantity, 0) AS stock "
      "FROM pos.products p LEFT JOIN inv.stock s ON s.product_id = p.id AND s.store_id = $1 "
      "LEFT JOIN pos.categories c ON c.id = p.category_id " +
      filter + " ORDER BY p.is_active DESC, p.name LIMIT 25 OFFSET 0";
  std::string text = args.value("q", std::string());
  bool low = args.value("low", false);
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    pqxx::nontransaction tx(conn);
    bench::act_as(tx, s.org, s.user);
    tx.exec_params(count, s.store, s.org, text, std::optional<std::int64_t>{}, low);
    tx.exec_params(page, s.store, s.org, text, std::optional<std::int64_t>{}, low);
  }
  return ms_since(start) / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int products = argc > 1 ? std::atoi(argv[1]) : 100000;
  int calls = argc > 2 ? std::atoi(argv[2]) : 100;
  TestCluster& cluster = TestCluster::shared();
  cluster.reset_data();
  Shop shop = build_shops(products);
  test::AdminDb().exec("ANALYZE");
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store,
                 .permissions = {"org.products.view", "org.products.cost.view"}});
  Dispatcher dispatcher(cluster.state(), cluster.runtime());
  DbConfig db = cluster.db();
  auto conn = db::open_connection(db::db_client_config(db, db.user, db.password, db.database));

  const Filter filters[] = {
      {"first page", json::object()},
      {"q=cafe", {{"q", "cafe"}}},
      {"q=PRD-0500", {{"q", "PRD-0500"}}},
      {"q=746000004", {{"q", "746000004"}}},
      {"low stock", {{"low", true}}},
  };
  std::printf("%d products per business, %d calls per filter\n", products, calls);
  for (const auto& f : filters) {
    through_dispatcher(dispatcher, f.args, 3);  // warm the pool and the caches
    bare(*conn, shop, f.args, 3);
    double d = through_dispatcher(dispatcher, f.args, calls);
    double b = bare(*conn, shop, f.args, calls);
    std::printf("%-14s dispatcher %8.2f ms   bare %8.2f ms   ratio %5.2f\n", f.name, d, b, d / b);
  }
  test::sign_out();
  return 0;
}
