/*
 * Fills a shop's tables with generated history. SQL generator functions are loaded once into the
 * session's temporary schema, then called part by part, each part in its own committed
 * transaction. The statistics are refreshed at the end, and the elapsed seconds are returned.
 */
#include "support/shop_history.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

namespace kv::test {

namespace {

std::string generator_text() {
  // The script is read from the source tree named by KV_SOURCE_DIR at build time, and a missing
  // file throws.
  const std::string path = std::string(KV_SOURCE_DIR) + "/tests/support/shop_history.sql";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The generator's functions live in the session's own schema: defined once
// per connection.
void define_generator(pqxx::connection_base& conn) {
  pqxx::nontransaction tx(conn);
  // to_regprocedure yields NULL when no function has that signature, so a connection that has
  // already run the script skips it.
  if (tx.exec1("SELECT to_regprocedure('pg_temp.shop_sales(bigint,bigint,bigint,date,int,int,int)') IS NOT NULL")[0]
          .as<bool>())
    return;
  tx.exec0(generator_text());
}

}  // namespace

double generate_shop_history(pqxx::connection_base& conn, const ShopHistory& shop) {
  auto started = std::chrono::steady_clock::now();
  define_generator(conn);
  auto part = [&](const char* sql, auto... params) {
    pqxx::work tx(conn);
    tx.exec_params(sql, params...);
    tx.commit();
  };
  if (shop.products > 0)
    part("SELECT pg_temp.shop_catalogue($1, $2, $3, $4, $5::date - 30)", shop.org, shop.store, shop.user,
         shop.products, shop.from.empty() ? std::string("2026-01-01") : shop.from);
  if (shop.customers > 0) part("SELECT pg_temp.shop_customers($1, $2)", shop.org, shop.customers);
  if (shop.sales > 0)
    part("SELECT pg_temp.shop_sales($1, $2, $3, $4::date, $5, $6)", shop.org, shop.store, shop.user, shop.from,
         shop.days, shop.sales);
  if (shop.busy_day && shop.busy_sales > 0)
    part("SELECT pg_temp.shop_sales($1, $2, $3, $4::date, 1, $5, 0)", shop.org, shop.store, shop.user, *shop.busy_day,
         shop.busy_sales);
  pqxx::nontransaction tx(conn);
  // Runs outside a transaction so the planner's statistics match the rows just loaded.
  tx.exec0("ANALYZE pos.products, pos.customers, pos.sales, pos.sale_items, pos.payments, inv.stock, inv.movements, "
           "audit.events, pos.ncf_sequences");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace kv::test
