// The self-test's checks on a real cluster: what they report, what they leave
// in the database (read back here on our own), and that a real business is
// never touched.
#include <filesystem>

#include <gtest/gtest.h>

#include "money/money.hpp"
#include "selfcheck/report.hpp"
#include "selfcheck/suite.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;

namespace {

// Each test starts from `reset_data()` on the one shared cluster, so whatever a suite run leaves
// behind is what the assertions read back.
class SelfcheckTest : public ::testing::Test {
 protected:
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;

  void SetUp() override { cluster.reset_data(); }

  // Builds a fresh report for every call. If the suite cannot run to the end, the error's full
  // text is appended as an ABORTADO failure line, so callers still get a report and the cause
  // shows in `report.text`.
  selfcheck::SelfcheckReport run_suite() {
    selfcheck::SelfcheckReport report;
    auto ran = selfcheck::selfcheck_suite(*cluster.state(), cluster.runtime(), report);
    if (!ran) selfcheck::report_failure_line(report, "  ABORTADO: " + ran.error().full_text());
    return report;
  }

  // Runs a query whose first column of the first row is an integer, through the same `AdminDb::id`
  // used for id lookups.
  std::int64_t count(const std::string& sql) { return admin.id(sql); }
};

// Runs the suite once on an empty database, then reads the tables directly instead of trusting the
// report's own claims.
TEST_F(SelfcheckTest, EveryCheckPassesAndLeavesWhatItClaims) {
  auto report = run_suite();
  EXPECT_EQ(report.failed, 0u) << report.text;
  // The expected total is pinned, so adding or removing a check inside the suite must change this
  // number.
  EXPECT_EQ(report.passed, 127u) << "every check but the driver's own shutdown check";

  // The suite's business is found by its fixed name; the product and sale checks below are limited
  // to it.
  auto org = admin.id("SELECT id FROM core.organizations WHERE name = 'Zevizuv oz Eduved'");
  auto product = admin.row("SELECT p.id, s.quantity FROM pos.products p JOIN inv.stock s ON s.product_id = p.id "
                           "WHERE p.organization_id = $1 AND p.sku = 'CSD-1LB'",
                           org);
  // 50 units, then two sales, a void and a credit sale, then two fiscal sales.
  EXPECT_EQ(to_thousandths(product[1].c_str()), 46000);
  // Exactly one sale was voided, and it carries the suite's own reason text.
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.sales WHERE organization_id = $1 AND status = 'VOIDED' "
                     "AND void_reason = 'selfcheck'",
                     org),
            1);
  // The credit customer ends at a zero balance, so the credit sale was paid back in full.
  EXPECT_EQ(admin.row("SELECT balance FROM pos.customers WHERE name = 'Cliente Fiao'")[0].as<std::string>(), "0.00");
  auto b02 = admin.row("SELECT range_end, next_number FROM pos.ncf_sequences WHERE ncf_type = 'B02'");
  // The next number sits one past the end of the range, so both numbers in it were handed out.
  EXPECT_EQ(b02[1].as<std::int64_t>(), b02[0].as<std::int64_t>() + 1) << "the B02 range is used up";
  // The two fiscal sales hold the first two numbers of the range.
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.sales WHERE ncf IN ('B0200000001', 'B0200000002')"), 2);
  // The dump must exist with real content; `file_size` throws if the file is missing, which also
  // fails the test.
  auto dump = cluster.state()->paths().backups / "selfcheck.backup";
  EXPECT_GT(std::filesystem::file_size(dump), 10000u);

  // The command section: the new product after its movements and count, the
  // new customer paid up, the drawer closed ten short of what it held.
  EXPECT_EQ(admin.row("SELECT s.quantity FROM pos.products p JOIN inv.stock s ON s.product_id = p.id "
                      "WHERE p.sku = 'AGUA-600'")[0].as<std::string>(),
            "38.000");
  // The price the command section saved, read back as text with two decimals.
  EXPECT_EQ(admin.row("SELECT price FROM pos.products WHERE sku = 'AGUA-600'")[0].as<std::string>(), "50.00");
  EXPECT_EQ(admin.row("SELECT balance, doc_number FROM pos.customers WHERE doc_number = '00112345678'")[0]
                .as<std::string>(),
            "0.00");
  // The newest cash session by id is the drawer the command section opened and closed.
  auto drawer = admin.row("SELECT status, expected_amount, counted_amount, difference FROM pos.cash_sessions "
                          "ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(drawer[0].as<std::string>(), "CLOSED");
  EXPECT_EQ(drawer[1].as<std::string>(), "1050.00");
  // Expected 1050.00 and a recorded difference of -60.00 are the drawer figures this check pins
  // down.
  EXPECT_EQ(drawer[3].as<std::string>(), "-60.00");
  // The command section also saved a tax id on the suite's business.
  EXPECT_EQ(admin.row("SELECT rnc FROM core.organizations WHERE id = $1", org)[0].as<std::string>(), "131123456");
  // The Excel export must have been written into the data directory with more than a trivial size.
  EXPECT_GT(std::filesystem::file_size(cluster.state()->paths().data_dir / "prueba.xlsx"), 1000u);
}

// The second run must still pass. The fiscal range it uses must come after the first run's
// numbers, not reuse them.
TEST_F(SelfcheckTest, SecondRunPassesWithFreshFiscalNumbers) {
  run_suite();
  auto report = run_suite();
  EXPECT_EQ(report.failed, 0u) << report.text;
  // The report prints the issued number in this exact form; the first run took 01 and 02, so the
  // second run shows 03.
  EXPECT_NE(report.text.find("Some(\"B0200000003\")"), std::string::npos) << report.text;
  // Two runs still leave a single organization, so the suite does not create a new business each
  // time.
  EXPECT_EQ(admin.id("SELECT count(*) FROM core.organizations"), 1);
}

// A business that is not the suite's must make the suite stop before it writes anything.
TEST_F(SelfcheckTest, RealBusinessIsLeftAlone) {
  // Inserts the business with a default store, a user and an owner membership, and keeps its id.
  std::int64_t org = admin.write([](pqxx::work& tx) {
    auto id = test::insert_business(tx, {.name = "Colmado Doña Rosa", .slug = "rosa"});
    auto store = test::insert_store(tx, {.org = id, .name = "Principal", .code = "PRIN", .is_default = true});
    auto user = test::insert_user(tx, {.email = "rosa@colmado.do", .name = "Rosa"});
    test::insert_membership(tx, {.org = id, .user = user, .default_store = store, .role = "owner"});
    return id;
  });
  // One sum over six tables, so a single number detects any insert or delete in any of them.
  const std::string tables =
      "SELECT (SELECT count(*) FROM pos.products) + (SELECT count(*) FROM pos.sales) + "
      "(SELECT count(*) FROM pos.customers) + (SELECT count(*) FROM pos.ncf_sequences) + "
      "(SELECT count(*) FROM core.organizations) + (SELECT count(*) FROM audit.events)";
  std::int64_t before = count(tables);

  auto report = run_suite();
  // The only failure is the test-business check; every other check is skipped or passes.
  EXPECT_EQ(report.failed, 1u) << report.text;
  EXPECT_NE(report.text.find("FALLO negocio de prueba"), std::string::npos) << report.text;
  // The failure message quotes the business name it found, accents included.
  EXPECT_NE(report.text.find("obtenido \"Colmado Doña Rosa\""), std::string::npos) << report.text;
  // The command section header never appears, so none of its commands ran.
  EXPECT_EQ(report.text.find("-- comandos --"), std::string::npos);
  EXPECT_EQ(count(tables), before);
  // No second organization exists next to the real one.
  EXPECT_EQ(admin.id("SELECT count(*) FROM core.organizations WHERE id <> $1", org), 0);
}

}  // namespace
