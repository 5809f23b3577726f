// The shop's figures the forms read before asking about a figure far from
// them: `stock_deliveries` (the movement form's product, the new-product
// form), `catalogue_figures` (a product's price and cost) and
// `customer_limits` (a customer's limit), through the dispatcher as the
// application login (row-level security in force), at 100,000 products with
// a year of sales (the shop generator, tests/support/shop_history.sql), each
// beside its floor measured in the same run: the best statement for the same
// answer, prepared once and sent bare through libpq as the administrator.
// Then the plain statements that read every row the answer is made of, with
// those indexes dropped, as the figures were once read. With KV_TEST_DATA_DIR naming a folder, a
// second run of the same size reads the data kept there.
//
// Build:  cmake --build build -j4 --target figures_bench
// Run:    build/bench/figures_bench [rounds=60] [products=100000] [sales=500000]
//
// Prints one line per figure: the median time of the command, of its floor
// and their ratio; then the median of each plain statement (5 calls).
// Nothing is asserted.
#include <cstdio>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/figures_sql.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"
#include "support/plain_figures.hpp"
#include "support/shop_history.hpp"

using namespace kv;
using kv::bench::Admin;
using kv::bench::App;
using kv::bench::Clock;
using kv::bench::measure;
using kv::bench::ms_since;
using kv::test::kPlainMostDelivered;
using kv::test::kPlainMostLimit;
using kv::test::kPlainPriceSpan;
using kv::test::TestCluster;

namespace {

// The indexes the figures are read through (migrations/043_shop_figures_by_index.sql).
constexpr const char* kFiguresIndexes[] = {"pos.products_active_price", "pos.products_active_cost",
                                           "pos.products_active_category_price", "pos.products_active_category_cost",
                                           "pos.customers_credit_limit", "inv.movements_product_deliveries"};

struct World {
  std::int64_t org = 0, store = 0, user = 0;
  std::int64_t category = 0;
  // A product sold all year and delivered weekly; one moved in this month;
  // one never delivered.
  std::int64_t busy = 0, delivered = 0, undelivered = 0;
};

constexpr const char* kSlug = "figuras";

// What the generator leaves out (its deliveries came in a year ago): credit
// limits (one customer in ten), a product that sells all year and comes in
// every week, a few moved in from another store this month (one product in
// five thousand), a product never delivered.
void add_figures(const World& w) {
  test::AdminDb db;
  db.write([&](pqxx::work& tx) {
    tx.exec_params0("UPDATE pos.customers SET credit_limit = 1000 + (id % 40) * 500\n"
                    " WHERE organization_id = $1 AND id % 10 = 0",
                    w.org);
    tx.exec_params0(
        "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, user_id,\n"
        "                           created_at)\n"
        "SELECT $1::bigint, $2::bigint, $3::bigint, 'SALE', -1, 0, $4::bigint,\n"
        "       now() - interval '365 days' + i * interval '26 minutes'\n"
        "  FROM generate_series(1, 20000) i\n"
        "UNION ALL\n"
        "SELECT $1, $2, $3, 'IN', 480, 0, $4,\n"
        "       now() - interval '365 days' + i * interval '7 days' + interval '1 minute'\n"
        "  FROM generate_series(1, 52) i",
        w.org, w.store, w.busy, w.user);
    tx.exec_params0(
        "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, user_id,\n"
        "                           created_at)\n"
        "SELECT $1, $2, id, 'TRANSFER_IN', 12 + id % 240, 0, $3, now() - (id % 30) * interval '1 day'\n"
        "  FROM pos.products WHERE organization_id = $1 AND id % 5000 = 0",
        w.org, w.store, w.user);
    tx.exec_params0("INSERT INTO pos.products (organization_id, name, price, cost) VALUES ($1, 'Sin entradas', 50, 30)",
                    w.org);
    return true;
  });
  pqxx::nontransaction maintenance(db.connection());
  maintenance.exec("VACUUM ANALYZE");
}

void generate(int products, int sales) {
  test::AdminDb db;
  World w = db.write([&](pqxx::work& tx) {
    World out;
    out.org = test::insert_business(tx, {.name = "Supermercado Figuras", .slug = kSlug});
    out.store = test::insert_store(tx, {.org = out.org, .name = "Principal", .code = "PRIN", .is_default = true});
    out.user = test::insert_user(tx, {.email = "encargado@figuras.do", .name = "Encargado"});
    return out;
  });
  test::ShopHistory history{.org = w.org, .store = w.store, .user = w.user};
  history.products = products;
  history.customers = products / 5;
  history.from = db.row("SELECT (current_date - 365)::text")[0].as<std::string>();
  history.days = 365;
  history.sales = sales;
  test::generate_shop_history(db.connection(), history);
  // A neighbour for the policies to filter.
  auto neighbour = db.write([&](pqxx::work& tx) {
    test::ShopHistory n;
    n.org = test::insert_business(tx, {.name = "Colmado Vecino", .slug = "vecino"});
    n.store = test::insert_store(tx, {.org = n.org, .name = "Vecino", .code = "VECI", .is_default = true});
    n.user = w.user;
    return n;
  });
  neighbour.products = 1000;
  neighbour.customers = 200;
  neighbour.from = history.from;
  neighbour.days = 365;
  neighbour.sales = 12000;
  test::generate_shop_history(db.connection(), neighbour);
}

// The business, its store, user, first category and busy product, in a
// shop made now or kept from a run of the same size.
std::optional<World> find_world(int products, int sales) {
  test::AdminDb db;
  auto found = db.exec(
      "SELECT o.id, (SELECT id FROM core.stores WHERE organization_id = o.id AND code = 'PRIN'),\n"
      "       (SELECT id FROM core.users WHERE email = 'encargado@figuras.do'),\n"
      "       (SELECT min(id) FROM pos.categories WHERE organization_id = o.id),\n"
      "       (SELECT min(id) FROM pos.products WHERE organization_id = o.id AND track_stock)\n"
      "  FROM core.organizations o\n"
      " WHERE o.slug = $1\n"
      "   AND (SELECT count(*) FROM pos.products WHERE organization_id = o.id AND name LIKE 'Artículo %') = $2\n"
      "   AND (SELECT count(*) FROM pos.sales WHERE organization_id = o.id) = $3",
      kSlug, products, sales);
  if (found.empty()) return std::nullopt;
  const auto& r = found[0];
  return World{.org = r[0].as<std::int64_t>(), .store = r[1].as<std::int64_t>(), .user = r[2].as<std::int64_t>(),
               .category = r[3].as<std::int64_t>(), .busy = r[4].as<std::int64_t>()};
}

// The figures added once (a kept folder has them), and the products asked about.
void complete(World& w) {
  test::AdminDb db;
  if (db.id("SELECT count(*) FROM pos.products WHERE organization_id = $1 AND name = 'Sin entradas'", w.org) == 0)
    add_figures(w);
  w.delivered = db.id("SELECT max(product_id) FROM inv.movements WHERE organization_id = $1 AND store_id = $2\n"
                      "   AND kind = 'TRANSFER_IN' AND product_id <> $3 AND created_at > now() - interval '31 days'",
                      w.org, w.store, w.busy);
  w.undelivered = db.id("SELECT max(id) FROM pos.products p WHERE organization_id = $1 AND NOT EXISTS (\n"
                        "  SELECT 1 FROM inv.movements m WHERE m.product_id = p.id\n"
                        "     AND m.kind IN ('IN', 'INITIAL', 'TRANSFER_IN'))",
                        w.org);
}

// The median of a few calls of the plain statement: up to a second each.
double plain_ms(Admin& admin, const char* sql, const Admin::Params& params) {
  admin.run(sql, params);
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    admin.run(sql, params);
    times.push_back(ms_since(start));
  }
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = bench::argument(argc, argv, 1, 60);
  int products = bench::argument(argc, argv, 2, 100000);
  int sales = bench::argument(argc, argv, 3, 500000);
  std::printf("booting a throw-away cluster…\n");
  std::optional<World> kept = find_world(products, sales);
  if (kept) {
    std::printf("reading the kept folder's %d products and %d sales again\n", products, sales);
  } else {
    TestCluster::shared().reset_data();
    std::printf("generating %d products, %d customers and %d sales over a year…\n", products, products / 5, sales);
    auto start = Clock::now();
    generate(products, sales);
    std::printf("generated in %.0f s\n", ms_since(start) / 1000);
    kept = find_world(products, sales);
  }
  World w = *kept;
  complete(w);
  test::sign_in({.user = w.user,
                 .org = w.org,
                 .store = w.store,
                 .permissions = {"org.products.view", "org.products.cost.view", "org.customers.view",
                                 "org.inventory.view"},
                 .name = "Encargado"});
  App app;
  Admin admin;
  const std::string org = std::to_string(w.org), store = std::to_string(w.store);
  const std::string category = std::to_string(w.category);

  std::printf("%d rounds, medians in ms\n%-40s %10s %10s %8s %10s\n", rounds, "figure", "app", "floor", "ratio",
              "app first");
  // Each command beside its floor; the plain statements for the same
  // answers kept for the end.
  struct Plain {
    std::string name;
    const char* sql;
    std::vector<Admin::Params> params;
  };
  std::vector<Plain> plain;
  auto figure = [&](const char* name, const char* command, const json& args,
                    const std::vector<std::pair<const char*, Admin::Params>>& floor, Plain before) {
    measure(name, rounds, [&](int) { app.run(command, args); },
            [&](int) {
              for (const auto& [sql, params] : floor) admin.run(sql, params);
            });
    before.name = name;
    plain.push_back(std::move(before));
  };
  auto deliveries = [&](const char* name, std::optional<std::int64_t> product) {
    Admin::Params params = {org, store, product ? std::optional(std::to_string(*product)) : std::nullopt};
    figure(name, "stock_deliveries", {{"productId", product ? json(*product) : json(nullptr)}},
           {{figures_sql::kMostDelivered, params}}, {"", kPlainMostDelivered, {params}});
  };
  deliveries("stock_deliveries (sold all year)", w.busy);
  deliveries("stock_deliveries (moved in this month)", w.delivered);
  deliveries("stock_deliveries (never delivered)", w.undelivered);
  deliveries("stock_deliveries (new product)", std::nullopt);
  figure("catalogue_figures (a category)", "catalogue_figures", {{"categoryId", w.category}},
         {{figures_sql::kPriceSpanOfCategory, {org, category}}, {figures_sql::kPriceSpanOfShop, {org}}},
         {"", kPlainPriceSpan, {{org, category}, {org, std::nullopt}}});
  figure("catalogue_figures (no category)", "catalogue_figures", {{"categoryId", nullptr}},
         {{figures_sql::kPriceSpanOfShop, {org}}}, {"", kPlainPriceSpan, {{org, std::nullopt}}});
  figure("customer_limits", "customer_limits", json::object(), {{figures_sql::kMostLimit, {org}}},
         {"", kPlainMostLimit, {{org}}});

  // As the figures were read before their indexes: the plain statements,
  // the indexes dropped in a transaction undone afterwards.
  std::printf("\nthe plain statements without the figures' indexes, medians of 5 in ms\n");
  admin.command("BEGIN");
  for (const char* index : kFiguresIndexes) admin.command((std::string("DROP INDEX ") + index).c_str());
  for (const auto& p : plain) {
    double ms = 0;
    for (const auto& params : p.params) ms += plain_ms(admin, p.sql, params);
    std::printf("%-40s %10.2f\n", p.name.c_str(), ms);
    std::fflush(stdout);
  }
  admin.command("ROLLBACK");
  test::sign_out();
  return 0;
}
