#pragma once
// A shop with a history, made by the one generator the browser tests and the
// benchmarks use too (shop_history.sql): a catalogue with its opening stock,
// customers, a stretch of sales with everything a sale writes, and a busy
// day, straight into the tables as the cluster's owner.
#include <cstdint>
#include <optional>
#include <string>

#include <pqxx/connection>

namespace kv::test {

struct ShopHistory {
  std::int64_t org = 0, store = 0, user = 0;
  int products = 0;   // "Artículo 00001" …, every third without stock
  int customers = 0;  // "Cliente 000001" …, every tenth with an RNC
  // `sales` sales over `days` local days from `from` ("YYYY-MM-DD").
  std::string from = {};
  int days = 0;
  int sales = 0;
  // Then `busy_sales` sales over the one day `busy_day`.
  std::optional<std::string> busy_day = std::nullopt;
  int busy_sales = 0;
};

// Makes it on `conn` (a superuser's: row-level security does not filter the
// load), one transaction per part, then refreshes the planner's statistics.
// Answers the seconds it took.
double generate_shop_history(pqxx::connection_base& conn, const ShopHistory& shop);

}  // namespace kv::test
