// A new count over a large catalogue: how long `count_create` takes at
// 100,000 tracked products, and what a sale made while it runs waits, with
// the snapshot holding a key share on every product it takes in and without.
// Beside the command through the dispatcher, the same two statements sent
// bare as the application login, once with the key share and once without,
// in turns in the same run. A second business of the same size gives
// row-level security something to filter.
//
// Build:  cmake --build build -j4 --target count_bench
// Run:    build/bench/count_bench [products=100000] [rounds=7]
//
// Prints, per way of making the count, the median time of the count and the
// median and worst time of the sales made while it ran, beside the same sales
// made alone. Nothing is asserted.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "db/connection.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::bench::Clock;
using kv::bench::ms_since;
using kv::test::TestCluster;

namespace {

struct Shop {
  std::int64_t org = 0, store = 0, user = 0, cash = 0, first_product = 0;
};

// `count` tracked products with stock in each business; the first business
// has a cashier with an open drawer.
Shop build_shop(int count) {
  Shop mine;
  bench::Shop first = bench::two_businesses("Encargado", [&](pqxx::work& tx, const bench::Shop& s) {
    tx.exec_params(
        "INSERT INTO pos.products (organization_id, name, sku, price, cost)\n"
        "SELECT $1, 'Producto ' || i, 'PRD-' || lpad(i::text, 6, '0'), 100, 50 FROM generate_series(1, $2) AS i",
        s.org, count);
    tx.exec_params(
        "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)\n"
        "SELECT organization_id, $2, id, 1000000 FROM pos.products WHERE organization_id = $1",
        s.org, s.store);
    if (mine.first_product != 0) return;
    mine.first_product =
        tx.exec_params1("SELECT min(id) FROM pos.products WHERE organization_id = $1", s.org)[0].as<std::int64_t>();
    mine.cash = test::insert_payment_method(tx, {.org = s.org, .key = "efectivo", .name = "Efectivo", .kind = "CASH"});
  });
  mine.org = first.org;
  mine.store = first.store;
  mine.user = first.user;
  test::AdminDb().write([&](pqxx::work& tx) {
    test::insert_membership(tx, {.org = mine.org, .user = mine.user, .default_store = mine.store, .role = "manager"});
    tx.exec_params("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3)", mine.org,
                   mine.store, mine.user);
    return 0;
  });
  return mine;
}

// The program's two statements, the snapshot with or without the key share.
constexpr const char* kHeader =
    "INSERT INTO inv.counts (organization_id, store_id, reference, created_by) VALUES ($1, $2, 'bench', $3) "
    "RETURNING id";
constexpr const char* kSnapshotKeyShare =
    "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference)\n"
    "SELECT p.organization_id, $3, p.id, COALESCE(s.quantity, 0), COALESCE(s.quantity, 0), 0\n"
    "  FROM pos.products p LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock\n"
    " ORDER BY p.id FOR KEY SHARE OF p";
constexpr const char* kSnapshotKeyShareUnordered =
    "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference)\n"
    "SELECT p.organization_id, $3, p.id, COALESCE(s.quantity, 0), COALESCE(s.quantity, 0), 0\n"
    "  FROM pos.products p LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock\n"
    "   FOR KEY SHARE OF p";
constexpr const char* kSnapshotPlain =
    "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference)\n"
    "SELECT p.organization_id, $3, p.id, COALESCE(s.quantity, 0), COALESCE(s.quantity, 0), 0\n"
    "  FROM pos.products p LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock";

struct Way {
  const char* name;
  const char* snapshot;  // null: the command through the dispatcher
  std::vector<double> count_ms = {};
  std::vector<double> sale_ms = {};
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  int products = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  TestCluster& cluster = TestCluster::shared();
  cluster.reset_data();
  Shop shop = build_shop(products);
  test::AdminDb().exec("ANALYZE");
  test::sign_in({.user = shop.user,
                 .org = shop.org,
                 .store = shop.store,
                 .permissions = {"org.inventory.count", "org.sales.create"},
                 .name = "Encargado",
                 .member_roles = test::member_roles_of(shop.user, shop.org)});
  Dispatcher dispatcher(cluster.state(), cluster.runtime());
  DbConfig db = cluster.db();
  auto conn = db::open_connection(db::db_client_config(db, db.user, db.password, db.database));

  std::atomic<std::int64_t> next_product{0};
  auto sale = [&] {
    std::int64_t product = shop.first_product + next_product++ % products;
    json args = {{"input",
                  {{"lines", json::array({json{{"product_id", product}, {"milli_qty", 1000}}})},
                   {"payments", json::array({json{{"kind", "CASH"}, {"amount", 100000},
                                                  {"payment_method_id", shop.cash}}})}}}};
    auto start = Clock::now();
    bench::dispatch_wait(dispatcher, "pos_checkout", args);
    return ms_since(start);
  };
  auto make_count = [&](const Way& way) {
    if (way.snapshot == nullptr) return bench::dispatch_wait(dispatcher, "count_create", json::object());
    pqxx::work tx(*conn);
    bench::act_as(tx, shop.org, shop.user);
    auto id = tx.exec_params1(kHeader, shop.org, shop.store, shop.user)[0].as<std::int64_t>();
    tx.exec_params0(way.snapshot, shop.org, shop.store, id);
    tx.commit();
    return true;
  };

  std::vector<Way> ways = {{"count_create (key share)", nullptr},
                           {"bare, key share", kSnapshotKeyShare},
                           {"bare, key share, any order", kSnapshotKeyShareUnordered},
                           {"bare, no lock", kSnapshotPlain}};
  std::vector<double> alone;
  for (int i = 0; i < 5; ++i) sale();  // warm the pool and the caches
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      Way& way = ways[(k + static_cast<std::size_t>(round)) % ways.size()];
      // Sales one after another for as long as the count runs.
      std::atomic<bool> counting{true};
      auto count_start = Clock::now();
      std::thread counter([&] {
        make_count(way);
        way.count_ms.push_back(ms_since(count_start));
        counting = false;
      });
      while (counting) way.sale_ms.push_back(sale());
      counter.join();
      // As many sales again with nothing else running.
      for (int i = 0; i < 20; ++i) alone.push_back(sale());
      test::AdminDb().exec("DELETE FROM inv.counts");
    }
  }
  std::printf("%d products per business, %d rounds; sales made alone: median %.2f ms, worst %.2f ms (%zu)\n",
              products, rounds, median(alone), worst(alone), alone.size());
  for (const auto& way : ways)
    std::printf("%-28s count median %8.1f ms   sales meanwhile median %7.2f ms, worst %8.2f ms (%zu)\n", way.name,
                median(way.count_ms), median(way.sale_ms), worst(way.sale_ms), way.sale_ms.size());
  test::sign_out();
  return 0;
}
