// Many clients selling at once: cash with change, card, credit, B01 and B02
// receipts, voids (some by a manager without a drawer) and settlements, with a physical count applied and the
// drawer closed while the sales go on. The books must hold afterwards.
// KV_LOAD_CHECKOUTS sets the number of checkouts (the long run takes 10,000);
// the figures are printed, never asserted. A backup taken during such a load
// is restored into a fresh cluster and checked the same way.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <pqxx/pqxx>

#include "money/money.hpp"
#include "pg/backup.hpp"
#include "pg/cluster.hpp"
#include "startup/data_dir.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/load.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using test::joined;

namespace {

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

}  // namespace

TEST(Load, SixteenClientsKeepTheBooksWhole) {
  test::TestCluster::shared().reset_data();
  auto shop = test::build_load_shop();
  test::LoadPlan plan{.checkouts = env_int("KV_LOAD_CHECKOUTS", 500), .clients = 16};
  auto figures = test::run_load(shop, plan);
  figures.print(stdout, "load");
  std::fflush(stdout);

  // Every checkout of the mix is a valid sale: none may be refused.
  EXPECT_TRUE(figures.refusals.empty());
  EXPECT_EQ(figures.sales, plan.checkouts);
  EXPECT_TRUE(figures.drawer_closed);
  EXPECT_TRUE(figures.count_applied);
  EXPECT_GT(figures.voids, 0);
  EXPECT_GT(figures.manager_voids, 0);
  EXPECT_GT(figures.settlements, 0);

  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);

  test::AdminDb db;
  auto stored = db.id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org);
  EXPECT_EQ(stored, static_cast<std::int64_t>(figures.sale_ids.size()));
  auto receipts = db.row("SELECT count(*) FILTER (WHERE ncf_type = 'B01'), count(*) FILTER (WHERE ncf_type = 'B02')\n"
                         "FROM pos.sales WHERE organization_id = $1", shop.org);
  EXPECT_GT(receipts[0].as<int>(), 0);
  EXPECT_GT(receipts[1].as<int>(), 0);
  // The manager's voids handed cash back out of the cashier's drawer while it
  // was open, and out of none once it was closed.
  auto by_manager = db.row("SELECT count(*) FILTER (WHERE r.cash_session_id IS NOT NULL), "
                           "count(*) FILTER (WHERE r.cash_session_id IS NULL)\n"
                           "FROM pos.cash_returns r JOIN pos.sales s ON s.id = r.sale_id WHERE s.voided_by = $1",
                           shop.manager);
  EXPECT_GT(by_manager[0].as<int>(), 0);
  EXPECT_GT(by_manager[1].as<int>(), 0);
}

// Tills racing on one customer and one product, for a bounded time on two
// and on sixteen clients: credit sales, credit sales voided at once, and
// payments on account in cash into the open drawer. Locks taken in one order
// and broken transactions run again: no answer is the internal error, the
// customer owes exactly what the acknowledged answers leave due, and every
// acknowledged sale and void is in the books.
TEST(Race, TillsOnOneCustomerNeverAnswerTheInternalError) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFor = std::chrono::seconds(3);
  constexpr int kMostPerClient = 120;
  for (int clients : {2, 16}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    test::TestCluster::shared().reset_data();
    auto shop = test::build_load_shop();
    test::call_ok("cash_open", {{"openingAmount", 100000}});

    std::mutex lock;
    std::map<std::int64_t, std::int64_t> owed;  // acknowledged credit sale -> what is due on it
    std::set<std::int64_t> voided;
    std::map<std::string, int> refusals;
    int internal = 0, sales = 0, voids = 0, payments = 0;
    const json line = {{"product_id", shop.rice}, {"milli_qty", 1000}};
    auto sell = [&]() -> std::optional<std::int64_t> {
      json input = {{"lines", json::array({line})},
                    {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 11800}, {"payment_method_id", shop.credit}}})},
                    {"customer_id", shop.company}};
      auto sold = test::call("pos_checkout", {{"input", input}});
      std::lock_guard guard(lock);
      if (!sold.ok) {
        internal += sold.error.starts_with("Ocurrió un error interno");
        ++refusals["pos_checkout: " + sold.error];
        return std::nullopt;
      }
      ++sales;
      // Added, not set: another till's payment may have reached this sale
      // (and been counted here) before this answer was.
      owed[sold.value["id"].get<std::int64_t>()] += sold.value["due_total"].get<std::int64_t>();
      return sold.value["id"].get<std::int64_t>();
    };
    auto client = [&](int which) {
      auto until = Clock::now() + kFor;
      for (int n = 0; n < kMostPerClient && Clock::now() < until; ++n) {
        auto sale = sell();
        if (which % 3 == 1 && sale) {
          auto done = test::call("sale_void", {{"id", *sale}, {"reason", "carrera"}});
          std::lock_guard guard(lock);
          if (done.ok) ++voids, voided.insert(*sale);
          else internal += done.error.starts_with("Ocurrió un error interno"), ++refusals["sale_void: " + done.error];
        } else if (which % 3 == 2) {
          auto paid = test::call("customer_payment",
                                 {{"id", shop.company}, {"amount", 5000}, {"kind", "CASH"}, {"label", "Efectivo"}});
          std::lock_guard guard(lock);
          if (!paid.ok) {
            internal += paid.error.starts_with("Ocurrió un error interno");
            ++refusals["customer_payment: " + paid.error];
            continue;
          }
          ++payments;
          for (const auto& a : paid.value["sales"]) owed[a["id"].get<std::int64_t>()] -= a["amount"].get<std::int64_t>();
        }
      }
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(client, c);
    for (auto& t : threads) t.join();
    std::printf("race, %d clients: %d credit sales, %d voids, %d payments on account\n", clients, sales, voids,
                payments);
    for (const auto& [what, times] : refusals) std::printf("  refused %d x %s\n", times, what.c_str());
    std::fflush(stdout);

    EXPECT_EQ(internal, 0);
    EXPECT_GT(sales, 0);
    std::int64_t due = 0;
    for (const auto& [sale, left] : owed)
      if (!voided.count(sale)) due += left;
    test::AdminDb db;
    EXPECT_EQ(to_cents(db.row("SELECT balance::text FROM pos.customers WHERE id = $1", shop.company)[0].c_str()), due);
    auto stored = db.id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org);
    EXPECT_EQ(stored, static_cast<std::int64_t>(owed.size()));
    auto kept_voided = db.id("SELECT count(*) FROM pos.sales WHERE organization_id = $1 AND status = 'VOIDED'", shop.org);
    EXPECT_EQ(kept_voided, static_cast<std::int64_t>(voided.size()));
    auto broken = test::invariant_violations();
    EXPECT_TRUE(broken.empty()) << joined(broken);
  }
}

// The check itself must see a broken book: each damage below breaks one rule.
TEST(Invariants, SeeEachKindOfDamage) {
  test::TestCluster::shared().reset_data();
  auto shop = test::build_load_shop();
  test::LoadPlan plan{.checkouts = 40, .clients = 4, .drawer_and_count = false};
  auto figures = test::run_load(shop, plan);
  ASSERT_TRUE(test::invariant_violations().empty()) << joined(test::invariant_violations());
  ASSERT_GE(figures.sale_ids.size(), 10u);
  auto first = std::to_string(figures.sale_ids[0]);

  struct Damage {
    const char* rule;  // start of the rule's line
    std::string sql;
  };
  const Damage damages[] = {
      {"every sale has items", "DELETE FROM pos.sale_items WHERE sale_id = " + first},
      {"every sale has its audit event", "DELETE FROM audit.events WHERE verb = 'sale.completed' AND entity_id = '" +
                                             first + "'"},
      {"sale totals equal", "UPDATE pos.sales SET total = total + 1 WHERE id = " + first},
      {"sale numbers per store", "UPDATE pos.store_counters SET next_sale = next_sale + 1"},
      {"NCFs of each range", "UPDATE pos.ncf_sequences SET next_number = next_number + 1 WHERE ncf_type = 'B02'"},
      {"every stock row equals the sum", "UPDATE inv.stock SET quantity = quantity - 1 WHERE product_id = " +
                                             std::to_string(shop.rice)},
      {"a sale's stock movements", "DELETE FROM inv.movements WHERE kind = 'SALE' AND reference_id = " + first},
      {"every customer's balance", "UPDATE pos.customers SET balance = balance + 1 WHERE id = " +
                                       std::to_string(shop.company)},
      {"paid totals equal", "UPDATE pos.sales SET paid_total = paid_total + 1 WHERE id = " + first},
      {"the payments taken with a sale add up", "UPDATE pos.payments SET amount = amount + 1 WHERE sale_id = " + first},
      {"a voided sale handed back its cash",
       "INSERT INTO pos.cash_returns (organization_id, sale_id, amount) SELECT organization_id, id, 1 FROM pos.sales "
       "WHERE id = " + first},
      {"cash is handed back only from a drawer that took",
       "WITH d AS (INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) SELECT organization_id, "
       "store_id, " + std::to_string(shop.manager) + " FROM pos.sales WHERE id = " + first + " RETURNING id) "
       "UPDATE pos.cash_returns SET cash_session_id = (SELECT id FROM d) WHERE sale_id IN (SELECT id FROM pos.sales "
       "WHERE voided_by = " + std::to_string(shop.user) + ")"},
      {"a closed drawer expected",
       "INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, status, expected_amount, closed_at) "
       "SELECT organization_id, store_id, user_id, 'CLOSED', 1, now() FROM pos.sales WHERE id = " + first},
  };
  for (const auto& damage : damages) {
    test::AdminDb db;
    pqxx::work tx(db.connection());
    tx.exec0(damage.sql);
    auto broken = test::invariant_violations(tx);
    bool seen = false;
    for (const auto& line : broken) seen = seen || line.rfind(damage.rule, 0) == 0;
    EXPECT_TRUE(seen) << damage.sql << "\n" << joined(broken);
    tx.abort();
  }
}

// A backup taken while the clients sell restores into a fresh cluster whose
// books hold, with every sale acknowledged before the backup began.
TEST(Backup, TakenDuringTheLoadRestoresWhole) {
  namespace fs = std::filesystem;
  auto& cluster = test::TestCluster::shared();
  cluster.reset_data();
  auto shop = test::build_load_shop();
  auto bin = cluster.state()->pg_bin();
  ASSERT_TRUE(bin.has_value());
  test::TempDir work("kv-restore");

  std::mutex lock;
  std::condition_variable moved;
  std::vector<std::int64_t> acked;
  test::LoadPlan plan{.checkouts = env_int("KV_LOAD_CHECKOUTS", 500) / 2, .clients = 16, .drawer_and_count = false};
  plan.acknowledged = [&](std::int64_t id) {
    std::lock_guard guard(lock);
    acked.push_back(id);
    moved.notify_all();
  };
  test::LoadFigures figures;
  std::thread load([&] { figures = test::run_load(shop, plan); });
  std::vector<std::int64_t> before_backup;
  {
    std::unique_lock guard(lock);
    moved.wait(guard, [&] { return static_cast<int>(acked.size()) >= plan.checkouts / 3; });
    before_backup = acked;
  }
  // Where the program itself writes its backups.
  auto file = cluster.state()->paths().backups / "durante.backup";
  auto dumped = dump_to_backup_file(*bin, cluster.db(), file);
  load.join();
  ASSERT_TRUE(dumped.has_value()) << dumped.error().full_text();
  std::printf("backup taken after %zu of %d sales\n", before_backup.size(), figures.sales);

  // A fresh cluster, the application login, an empty database, the restore.
  DbConfig fresh = cluster.db();
  fresh.port = static_cast<std::uint16_t>(fresh.port + 7);
  auto paths = AppPaths::under(work / "datos");
  lay_out_data_dir(work.path());
  lay_out_data_dir(paths.data_dir);
  auto started = ensure_and_start_postgres(*bin, paths.pgdata, paths.logs, fresh.admin_user,
                                           fresh.admin_password, fresh.port);
  ASSERT_TRUE(started.has_value()) << started.error().full_text();
  {
    auto conn = db::db_connect(fresh, fresh.admin_user, fresh.admin_password, "postgres");
    ASSERT_TRUE(conn.has_value()) << conn.error().full_text();
    pqxx::nontransaction tx(**conn);
    tx.exec("CREATE ROLE " + tx.quote_name(fresh.user) + " LOGIN PASSWORD " + tx.quote(fresh.password));
    tx.exec("CREATE DATABASE " + tx.quote_name(fresh.database));
  }
  std::string restore = "PGPASSWORD='" + fresh.admin_password + "' '" + (*bin / "pg_restore").string() +
                        "' -h 127.0.0.1 -p " + std::to_string(fresh.port) + " -U '" + fresh.admin_user + "' -d '" +
                        fresh.database + "' --exit-on-error '" + file.string() + "'";
  EXPECT_EQ(std::system(restore.c_str()), 0);

  {
    auto conn = db::db_connect(fresh, fresh.admin_user, fresh.admin_password, fresh.database);
    ASSERT_TRUE(conn.has_value()) << conn.error().full_text();
    pqxx::read_transaction tx(**conn);
    auto broken = test::invariant_violations(tx);
    EXPECT_TRUE(broken.empty()) << joined(broken);
    std::set<std::int64_t> restored;
    for (const auto& row : tx.exec("SELECT id FROM pos.sales")) restored.insert(row[0].as<std::int64_t>());
    for (auto id : before_backup) EXPECT_TRUE(restored.count(id)) << "sale " << id << " missing from the backup";
    // Counted in the copy and, after the load, in the source: never more in the copy.
    auto copied = test::table_counts(tx);
    test::AdminDb source;
    auto now = source.write([](pqxx::work& w) { return test::table_counts(w); });
    for (std::size_t i = 0; i < copied.size(); ++i) {
      auto count_of = [](const std::string& line) { return std::stoll(line.substr(line.find('=') + 1)); };
      EXPECT_LE(count_of(copied[i]), count_of(now[i])) << copied[i] << " vs " << now[i];
    }
    std::printf("restored: %zu sales; %s\n", restored.size(), copied[11].c_str());
  }
  std::ifstream pid_file(paths.pgdata / "postmaster.pid");
  long server = 0;
  pid_file >> server;
  if (server > 0) kill(static_cast<pid_t>(server), SIGTERM);
}
