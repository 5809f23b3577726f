#pragma once
// A shop under load: clients selling at once through the real dispatcher,
// with voids (some by a manager without a drawer, at another till),
// settlements, a drawer close and a physical count running alongside. Shared by the load, crash and backup tests and the long runs.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kv::test {

struct LoadShop {
  std::int64_t org = 0, store = 0, user = 0;
  // A manager at another till, who never opens a drawer and voids some of
  // the cashier's sales.
  std::int64_t manager = 0;
  std::int64_t rice = 0, soda = 0, delivery = 0, cheese = 0;  // cheese sells loose, delivery keeps no stock
  std::int64_t cash = 0, card = 0, credit = 0;
  std::int64_t company = 0, person = 0;  // customers: one with an RNC (B01), one with a cedula
  // A second business with a sale of its own, so the checks span businesses.
  std::int64_t other_org = 0;
};

// Builds the shop as the superuser (opening stock through the ledger, B01 and
// B02 ranges) and signs its user in with every right the load needs.
LoadShop build_load_shop();
void sign_in_load_user(const LoadShop& shop);

struct LoadPlan {
  int checkouts = 500;
  int clients = 16;
  bool drawer_and_count = true;  // a drawer close and a count applied mid-way
  // Stop early once this flag is set (a crash test pulls the plug).
  const std::atomic<bool>* stop = nullptr;
  // Called with each acknowledged sale, one call at a time.
  std::function<void(std::int64_t sale)> acknowledged = nullptr;
};

struct LoadFigures {
  double seconds = 0;
  std::vector<double> latencies_ms;
  std::map<std::string, int> refusals;  // error text -> times
  int sales = 0, voids = 0, manager_voids = 0, settlements = 0, quotes = 0;
  bool drawer_closed = false, count_applied = false;
  std::vector<std::int64_t> sale_ids;  // every acknowledged sale

  void print(std::FILE* out, const char* title) const;
};

LoadFigures run_load(const LoadShop& shop, const LoadPlan& plan);


}  // namespace kv::test
