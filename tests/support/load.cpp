/*
 * Builds a shop fit for load tests and drives concurrent checkouts against it through the command
 * layer, gathering counts, refusals and latencies. build_load_shop commits all fixture rows in one
 * transaction and then signs the cashier in. run_load starts plan.clients threads that claim sale
 * indices from a shared atomic counter and turn each index into a sale with plan_sale. A client
 * checks its sale out, then may void it or settle part of its credit. An optional side thread
 * takes an inventory count and closes the drawer once the run is under way. Shared figures are
 * updated under one mutex, and print summarises them once all threads have joined.
 */
#include "support/load.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <pqxx/pqxx>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "services/lock_order.hpp"
#include "services/sale_void.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

namespace kv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Handed to sign_in verbatim, so the cashier's session holds exactly these permissions whatever
// the seeded owner role grants.
const std::vector<std::string> kLoadPermissions = {
    "org.sales.create", "org.sales.view",      "org.sales.void",      "org.cash.manage", "org.inventory.view",
    "org.inventory.count", "org.inventory.manage", "org.customers.view", "org.products.view"};

// $4 feeds both the quantity and balance_after, so the first ledger row matches the stock row
// inserted beside it. The invariant rules comparing stock with its ledger therefore hold before
// any sale.
constexpr const char* kOpeningMovement =
    "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, note)\n"
    "VALUES ($1, $2, $3, 'INITIAL', $4, $4, 'apertura')";
// Each NCF type gets the range 1..9999999 with next_number 1, so the range counter rule holds
// while no NCF has been issued.
constexpr const char* kRange =
    "INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_start, range_end, next_number)\n"
    "VALUES ($1, $2, 1, 9999999, 1)";

// Prices in cents, as the products are set up below (ITBIS 18%).
constexpr std::int64_t kRiceCents = 11800;      // 100.00 + ITBIS
// These must match the prices in build_load_shop. Rice is 100.00 with 18% added (11800 cents),
// while soda and delivery already include their tax. plan_sale pays with these sums, so changing a
// price there without changing it here makes the planned payments stop matching the sale total.
constexpr std::int64_t kSodaCents = 11800;      // 118.00, ITBIS included
constexpr std::int64_t kDeliveryCents = 5000;   // 50.00, ITBIS included

// Elapsed wall time in fractional milliseconds, measured on the steady clock.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// milli_qty is in thousandths of a unit: the default 1000 is one unit, 2000 is two (priced as 2 ×
// kSodaCents in plan_sale) and 250 is a quarter.
json line(std::int64_t product, std::int64_t milli = 1000) {
  return json{{"product_id", product}, {"milli_qty", milli}};
}

// Absent tendered and reference values are sent as explicit JSON nulls. The label simply repeats
// the kind.
json payment(const char* kind, std::int64_t method, std::int64_t amount, std::optional<std::int64_t> tendered = {},
             std::optional<std::string> reference = {}) {
  json p = {{"kind", kind}, {"label", kind}, {"amount", amount}, {"payment_method_id", method}};
  p["tendered"] = tendered ? json(*tendered) : json(nullptr);
  p["reference"] = reference ? json(*reference) : json(nullptr);
  return p;
}

}  // namespace

LoadShop build_load_shop() {
  // A temporary AdminDb opens its own superuser connection. Every row below commits together or
  // not at all.
  LoadShop s = AdminDb().write([](pqxx::work& tx) {
    LoadShop shop;
    shop.org = insert_business(tx, {.name = "Colmado Carga", .slug = "carga", .rnc = "131000001"});
    shop.store = insert_store(tx, {.org = shop.org, .name = "Principal", .code = "PRIN", .is_default = true});
    shop.user = insert_user(tx, {.email = "carga@colmado.do", .name = "Cajera Carga"});
    // The cashier joins as owner and the manager as manager, both with the main store as their
    // default.
    insert_membership(tx, {.org = shop.org, .user = shop.user, .default_store = shop.store, .role = "owner"});
    shop.manager = insert_user(tx, {.email = "gerente@colmado.do", .name = "Gerente Carga"});
    insert_membership(tx, {.org = shop.org, .user = shop.manager, .default_store = shop.store, .role = "manager"});
    // Only tracked products get a stock row and its matching opening movement.
    auto product = [&](const char* name, const char* price, bool included, bool track, bool loose) {
      auto id = insert_product(tx, {.org = shop.org,
                                    .name = name,
                                    .price = price,
                                    .cost = "40.00",
                                    .tax_included = included,
                                    .track_stock = track,
                                    .sells_loose = loose});
      if (track) {
        insert_stock(tx, shop.org, shop.store, id, "1000000.000");
        tx.exec_params0(kOpeningMovement, shop.org, shop.store, id, "1000000.000");
      }
      return id;
    };
    // Rice is the one product priced before tax. Delivery is untracked, so it has no stock and
    // moves none. Cheese is tracked and sold loose.
    shop.rice = product("Arroz", "100.00", false, true, false);
    shop.soda = product("Refresco", "118.00", true, true, false);
    shop.delivery = product("Envío", "50.00", true, false, false);
    shop.cheese = product("Queso de hoja", "300.00", true, true, true);
    shop.cash = insert_payment_method(tx, {.org = shop.org, .key = "cash", .name = "Efectivo", .kind = "CASH"});
    shop.card = insert_payment_method(tx, {.org = shop.org, .key = "card", .name = "Tarjeta", .kind = "CARD"});
    shop.credit = insert_payment_method(tx, {.org = shop.org, .key = "credit", .name = "Crédito", .kind = "CREDIT"});
    shop.company = insert_customer(
        tx, {.org = shop.org, .name = "Ferretería Sol SRL", .doc_type = "RNC", .doc_number = "130000002"});
    shop.person = insert_customer(
        tx, {.org = shop.org, .name = "Juan Pérez", .doc_type = "CEDULA", .doc_number = "00100000011"});
    // Raises the credit limit of every customer of the shop to a large figure, leaving room for
    // the credit a long run builds up.
    tx.exec_params0("UPDATE pos.customers SET credit_limit = 999999999 WHERE organization_id = $1", shop.org);
    tx.exec_params0(kRange, shop.org, "B01");
    tx.exec_params0(kRange, shop.org, "B02");

    // A second business with its own store, so the check against cross-business references does
    // not run over a single organisation.
    shop.other_org = insert_business(tx, {.name = "Otra Tienda", .slug = "otra-carga"});
    insert_store(tx, {.org = shop.other_org, .name = "Otra", .code = "OTRA", .is_default = true});
    return shop;
  });
  // Signs in only after the commit, since the session names rows that must already exist.
  sign_in_load_user(s);
  return s;
}

void sign_in_load_user(const LoadShop& shop) {
  sign_in({.user = shop.user,
           .org = shop.org,
           .store = shop.store,
           .permissions = kLoadPermissions,
           .name = "Cajera Carga",
           .org_name = "Colmado Carga",
           .store_name = "Principal"});
}

namespace {

// The manager's void, from another till: the service on a connection of
// their own, run again as the dispatcher runs a broken transaction.
Outcome void_as_manager(const LoadShop& shop, std::int64_t sale) {
  // Each attempt takes a new pooled connection in the manager's context. Failing to get one ends
  // the void with that error and no retry.
  const SaleActor manager{"es", shop.org, shop.store, shop.manager};
  for (int attempt = 1;; ++attempt) {
    auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext{shop.org, shop.manager, false});
    if (!conn) return {true, false, nullptr, conn.error().display()};
    auto voided = with_pg([&]() -> Result<CashHandBack> {
      pqxx::work tx(conn->get());
      auto back = void_sale(tx, manager, sale, "Anulada por la gerente");
      // Commits only a successful void. Otherwise the work is destroyed uncommitted and rolled
      // back before the retry.
      if (back) tx.commit();
      return back;
    });
    if (voided) return {true, true, to_json(*voided), {}};
    // Only serialization failures are retried, up to kTransactionAttempts attempts. Any other
    // error, or the last failure, is returned as the outcome's error text.
    if (!voided.error().is(DbKind::SerializationFailure) || attempt >= kTransactionAttempts)
      return {true, false, nullptr, voided.error().display()};
    commands::pause_before_retry(attempt);
  }
}

// The i-th sale of the mix.
struct Sale {
  // The checkout command's input; for quoted sales, run_load overwrites its payments.
  json input;
  // Marks a sale with a part on credit; run_load settles some of these afterwards.
  bool credit = false;
  bool void_after = false;
  bool by_manager = false;  // voided by the manager without a drawer
  // Set when the payments are not known in advance and must come from a pos_quote total.
  bool needs_quote = false;
};

// Example: i = 0 sells rice, two sodas and delivery, 11800 + 23600 + 5000 = 40400 cents, paid in
// cash with 50000 tendered. i = 1 has no delivery and totals 35400.
Sale plan_sale(const LoadShop& s, int i) {
  Sale sale;
  json lines = json::array({line(s.rice), line(s.soda, 2000)});
  std::int64_t total = kRiceCents + 2 * kSodaCents;
  // Every third index adds the untracked delivery line.
  if (i % 3 == 0) {
    lines.push_back(line(s.delivery));
    total += kDeliveryCents;
  }
  json input = {{"lines", lines}, {"customer_id", nullptr}, {"ncf_type", nullptr}};
  switch (i % 8) {
    case 0:
    case 1:
    case 2:  // cash with change
      // Tenders the next multiple of 50000 strictly above the total, so change is always due:
      // 35400 and 40400 both tender 50000, and exactly 50000 would tender 100000.
      input["payments"] = json::array({payment("CASH", s.cash, total, (total / 50000 + 1) * 50000)});
      break;
    case 3:  // card, with a B02 receipt
      // The card reference carries the index, so each card payment's reference differs.
      input["payments"] = json::array({payment("CARD", s.card, total, std::nullopt, "AUT" + std::to_string(i))});
      input["ncf_type"] = "B02";
      break;
    case 4:  // all on credit to the company, with a B01 invoice
      input["payments"] = json::array({payment("CREDIT", s.credit, total)});
      input["customer_id"] = s.company;
      input["ncf_type"] = "B01";
      sale.credit = true;
      break;
    case 5:  // part cash, part credit to a person
      // 10000 is paid in cash with exactly that tendered, and the rest goes on credit.
      input["payments"] =
          json::array({payment("CASH", s.cash, 10000, 10000), payment("CREDIT", s.credit, total - 10000)});
      input["customer_id"] = s.person;
      sale.credit = true;
      break;
    case 6:  // a loose line: the total comes from a quote first
      // No payments are set here; run_load fills them in from the quote.
      input["lines"].push_back(json{{"product_id", s.cheese}, {"milli_qty", 250}, {"unit_price", 7500},
                                    {"is_loose", true}});
      input["ncf_type"] = "B02";
      sale.needs_quote = true;
      break;
    default:  // cash, sold and then voided, every other time by the manager
      // Reached for i % 8 == 7, tendering the exact total. by_manager alternates: i = 7 is voided
      // through the command, i = 15 by the manager.
      input["payments"] = json::array({payment("CASH", s.cash, total, total)});
      sale.void_after = true;
      sale.by_manager = (i / 8) % 2 == 1;
  }
  // Indices with i % 16 == 7 fall in the default case with i / 8 even, so they are voided through
  // the command. Their cash payment is replaced by a quoted one.
  if (i % 16 == 7) input["lines"].push_back(line(s.cheese, 1500));  // a weighed, tracked line
  if (i % 16 == 7) {
    sale.needs_quote = true;
  }
  sale.input = std::move(input);
  return sale;
}

}  // namespace

LoadFigures run_load(const LoadShop& shop, const LoadPlan& plan) {
  LoadFigures figures;
  std::mutex lock;
  std::atomic<int> next{0}, done{0};
  // Refusals are counted per distinct message, so one failing command with different errors fills
  // several entries.
  auto refuse = [&](const std::string& what) {
    std::lock_guard guard(lock);
    ++figures.refusals[what];
  };
  auto stopped = [&] { return plan.stop && plan.stop->load(); };

  // Opened before any client starts. If that fails, drawer stays empty and the side thread skips
  // closing.
  std::optional<std::int64_t> drawer;
  if (plan.drawer_and_count) {
    auto opened = call("cash_open", {{"openingAmount", 100000}});
    if (opened.ok) drawer = opened.value.get<std::int64_t>();
    else refuse("cash_open: " + opened.error);
  }

  auto client = [&] {
    // next++ hands each index to exactly one client. A client stops at plan.checkouts or when the
    // stop flag turns true.
    for (int i = next++; i < plan.checkouts && !stopped(); i = next++) {
      Sale sale = plan_sale(shop, i);
      auto began = Clock::now();
      if (sale.needs_quote) {
        auto quote = call("pos_quote", {{"lines", sale.input["lines"]}, {"discountPercent", 0}});
        if (!quote.ok) {
          refuse("pos_quote: " + quote.error);
          continue;
        }
        std::int64_t total = quote.value["total"].get<std::int64_t>();
        // Tenders 1000 above the quoted total, so each quoted sale gives 1000 in change.
        sale.input["payments"] = json::array({payment("CASH", shop.cash, total, total + 1000)});
        std::lock_guard guard(lock);
        ++figures.quotes;
      }
      auto sold = call("pos_checkout", {{"input", sale.input}});
      // The latency covers the quote as well as the checkout.
      double ms = ms_since(began);
      if (!sold.ok) {
        refuse("pos_checkout: " + sold.error);
        continue;
      }
      std::int64_t id = sold.value["id"].get<std::int64_t>();
      {
        std::lock_guard guard(lock);
        figures.latencies_ms.push_back(ms);
        figures.sale_ids.push_back(id);
        ++figures.sales;
        // The callback runs under the same lock, after the sale is recorded, so calls never
        // overlap.
        if (plan.acknowledged) plan.acknowledged(id);
      }
      // Counted outside the lock; the side thread waits on this.
      ++done;
      if (sale.void_after) {
        auto voided = sale.by_manager ? void_as_manager(shop, id)
                                      : call("sale_void", {{"id", id}, {"reason", "Prueba de carga"}});
        if (voided.ok) {
          std::lock_guard guard(lock);
          ++figures.voids;
          // Adds 1 for a manager's void and 0 otherwise.
          figures.manager_voids += sale.by_manager;
        } else {
          refuse("sale_void: " + voided.error);
        }
      }
      // Among credit sales (i % 8 of 4 or 5), those with i % 3 == 0, such as 12 and 21, settle
      // 5000 in cash.
      if (sale.credit && i % 3 == 0) {
        auto settled = call("sale_settle", {{"id", id}, {"amount", 5000}, {"kind", "CASH"}, {"label", "Efectivo"},
                                            {"reference", nullptr}});
        if (settled.ok) {
          std::lock_guard guard(lock);
          ++figures.settlements;
        } else {
          refuse("sale_settle: " + settled.error);
        }
      }
    }
  };

  // Beside the clients: a count taken and applied, and the drawer closed,
  // each once the load is under way.
  auto beside = [&] {
    // Returns once enough sales are done, every index has been claimed, or the run is stopped, so
    // it cannot wait forever on a short or failing run.
    auto wait_for = [&](int sales) {
      while (done.load() < sales && next.load() < plan.checkouts && !stopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    wait_for(plan.checkouts / 4);
    if (stopped()) return;
    auto count = call("count_create");
    if (count.ok) {
      auto id = count.value.get<std::int64_t>();
      auto got = call("count_get", {{"id", id}});
      json counted = json::array();
      if (got.ok)
        for (const auto& item : got.value["items"])
          counted.push_back(json::array({item["id"], 900000000}));
      auto saved = call("count_save", {{"id", id}, {"counted", counted}});
      if (!saved.ok) refuse("count_save: " + saved.error);
      // Applies the count even when the save failed, so both refusals surface.
      auto applied = call("count_apply", {{"id", id}});
      if (applied.ok) figures.count_applied = true;
      else refuse("count_apply: " + applied.error);
    } else {
      refuse("count_create: " + count.error);
    }
    wait_for(plan.checkouts / 2);
    // Closes the drawer only when it was opened. The counted amount equals the opening amount.
    if (stopped() || !drawer) return;
    auto closed = call("cash_close", {{"id", *drawer}, {"countedAmount", 100000}, {"note", nullptr}});
    if (closed.ok) figures.drawer_closed = true;
    else refuse("cash_close: " + closed.error);
  };

  // Clients and the side thread run together; seconds is the wall time until all have joined.
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < plan.clients; ++c) threads.emplace_back(client);
  if (plan.drawer_and_count) threads.emplace_back(beside);
  for (auto& t : threads) t.join();
  figures.seconds = ms_since(start) / 1000.0;
  return figures;
}

void LoadFigures::print(std::FILE* out, const char* title) const {
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  // Nearest-rank index without interpolation: with 101 latencies, p99 picks the value at index 99
  // and p50 the one at index 50. An empty list gives 0.
  auto at = [&](double p) {
    return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
  };
  std::fprintf(out, "%s: %d sales in %.1f s = %.1f sales/s, p50 %.2f ms, p99 %.2f ms; %d voids (%d by the manager), "
               "%d settlements, %d quotes; drawer closed %s, count applied %s\n",
               title, sales, seconds, seconds > 0 ? sales / seconds : 0.0, at(0.50), at(0.99), voids, manager_voids,
               settlements,
               quotes, drawer_closed ? "yes" : "no", count_applied ? "yes" : "no");
  // Each distinct refusal message is printed with how many times it occurred.
  for (const auto& [what, times] : refusals) std::fprintf(out, "  refused %d x %s\n", times, what.c_str());
}

}  // namespace kv::test
