// Many clients selling at once: cash with change, card, credit, B01 and B02
// receipts, voids and settlements, with a physical count applied and the
// drawer closed while the sales go on. The books must hold afterwards.
// KV_LOAD_CHECKOUTS sets the number of checkouts (the long run takes 10,000);
// the figures are printed, never asserted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pqxx/pqxx>

#include "support/cluster.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/load.hpp"

using namespace kv;

namespace {

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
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
