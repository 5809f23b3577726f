// The till's customer search: `pos_customers` through the dispatcher over
// 10,000 customers (beside a second business of the same size, so that
// row-level security has something to filter), next to the same statement
// sent bare on one connection of the application login, and to the floor:
// the same rows read straight through the trigram indexes as the cluster's
// owner. All measured in the same run on the same cluster.
//
// Build:  cmake --build build -j4 --target customer_search_bench
// Run:    build/bench/customer_search_bench [customers=10000] [calls=200]
//
// Prints, per text typed, the mean time of one search each way, and the
// ratio of the command to the floor. Nothing is asserted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "db/connection.hpp"
#include "money/text.hpp"
#include "services/customer_search.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::bench::Clock;
using kv::bench::ms_since;
using kv::bench::Shop;
using kv::test::TestCluster;

namespace {

// `count` customers per business named "Cliente 00001" …, one in a hundred
// "Ferretería …"; every other one has a cédula 001000000001 … and a phone;
// one in fifty is inactive.
Shop build_shops(int count) {
  return bench::two_businesses("Cajera", [count](pqxx::work& tx, const Shop& s) {
    tx.exec_params(
        "INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, phone, is_active)\n"
        "SELECT $1, CASE WHEN i % 100 = 0 THEN 'Ferretería Núñez ' ELSE 'Cliente ' END || lpad(i::text, 5, '0'),\n"
        "       CASE WHEN i % 2 = 0 THEN 'CEDULA' ELSE 'NONE' END,\n"
        "       CASE WHEN i % 2 = 0 THEN '001' || lpad(i::text, 8, '0') END,\n"
        "       CASE WHEN i % 2 = 0 THEN '809-555-' || lpad((i % 10000)::text, 4, '0') END, i % 50 <> 0\n"
        "FROM generate_series(1, $2) AS i",
        s.org, count);
  });
}

double through_dispatcher(Dispatcher& dispatcher, const std::string& text, int calls) {
  return bench::mean_dispatch_ms(dispatcher, "pos_customers", {{"q", text}}, calls);
}

// The statement the command sends, with the same text and document form.
double bare(db::Connection& conn, const Shop& s, const std::string& text, int calls) {
  const std::string sql =
      "SELECT c.id, c.name, c.doc_number, c.balance FROM pos.customers c WHERE c.organization_id = $1 AND "
      "c.is_active AND " KV_CUSTOMER_FIRST_IDS("false", "true", "false", "$4", "0") " ORDER BY c.name, c.id LIMIT $4";
  auto document = searched_document(text);
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    pqxx::nontransaction tx(conn);
    bench::act_as(tx, s.org, s.user);
    tx.exec_params(sql, s.org, text, document, std::int64_t{8});
  }
  return ms_since(start) / calls;
}

// The floor: the same rows read straight through the trigram indexes as the
// cluster's owner, one branch per test, with no policy and no id function in
// between.
double indexed(test::AdminDb& admin, const Shop& s, const std::string& text, int calls) {
  const std::string sql =
      "SELECT c.id, c.name, c.doc_number, c.balance FROM pos.customers c WHERE c.is_active AND c.id IN ("
      "SELECT id FROM pos.customers WHERE organization_id = $1 AND "
      "public.kv_unaccent(lower(name)) LIKE public.kv_unaccent(lower($2)) "
      "UNION SELECT id FROM pos.customers WHERE organization_id = $1 AND phone ILIKE $2 "
      "UNION SELECT id FROM pos.customers WHERE organization_id = $1 AND doc_number ILIKE $2 "
      "UNION SELECT id FROM pos.customers WHERE organization_id = $1 AND doc_number ILIKE $3) "
      "ORDER BY c.name, c.id LIMIT 8";
  auto document = searched_document(text);
  std::optional<std::string> doc_pattern;
  if (document) doc_pattern = "%" + *document + "%";
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) admin.exec(sql, s.org, "%" + text + "%", doc_pattern);
  return ms_since(start) / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int customers = argc > 1 ? std::atoi(argv[1]) : 10000;
  int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  TestCluster& cluster = TestCluster::shared();
  cluster.reset_data();
  Shop shop = build_shops(customers);
  test::AdminDb().exec("ANALYZE");
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.sales.create"}});
  Dispatcher dispatcher(cluster.state(), cluster.runtime());
  DbConfig db = cluster.db();
  auto conn = db::open_connection(db::db_client_config(db, db.user, db.password, db.database));
  test::AdminDb admin;

  const char* texts[] = {"ferreteria nunez", "Cliente 0425", "001-00004242", "001 0000 4242", "555-0042", "zz"};
  std::printf("%d customers per business, %d calls per text\n", customers, calls);
  for (const char* text : texts) {
    through_dispatcher(dispatcher, text, 3);  // warm the pool and the caches
    bare(*conn, shop, text, 3);
    indexed(admin, shop, text, 3);
    double d = through_dispatcher(dispatcher, text, calls);
    double b = bare(*conn, shop, text, calls);
    double f = indexed(admin, shop, text, calls);
    std::printf("%-18s dispatcher %7.2f ms   same statement bare %7.2f ms   indexed floor %7.2f ms   ratio %5.2f\n",
                text, d, b, f, d / f);
  }
  test::sign_out();
  return 0;
}
