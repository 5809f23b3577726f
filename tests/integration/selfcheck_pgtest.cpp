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

// The report up to the command section.
std::string core_section(const std::string& text) { return text.substr(0, text.find("  -- comandos --")); }

class SelfcheckTest : public ::testing::Test {
 protected:
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;

  void SetUp() override { cluster.reset_data(); }

  selfcheck::SelfcheckReport run_suite() {
    selfcheck::SelfcheckReport report;
    auto ran = selfcheck::selfcheck_suite(*cluster.state(), cluster.runtime(), report);
    if (!ran) selfcheck::report_failure_line(report, "  ABORTADO: " + ran.error().full_text());
    return report;
  }

  std::int64_t count(const std::string& sql) { return admin.id(sql); }
};

TEST_F(SelfcheckTest, CoreChecksPassAndLeaveWhatTheyClaim) {
  auto report = run_suite();
  std::string core = core_section(report.text);
  EXPECT_EQ(core.find("FALLO"), std::string::npos) << report.text;
  EXPECT_NE(core.find("  negocio "), std::string::npos);

  auto org = admin.id("SELECT id FROM core.organizations WHERE name = 'Zevizuv oz Eduved'");
  auto product = admin.row("SELECT p.id, s.quantity FROM pos.products p JOIN inv.stock s ON s.product_id = p.id "
                           "WHERE p.organization_id = $1 AND p.sku = 'CSD-1LB'",
                           org);
  // 50 units, then two sales, a void and a credit sale, then two fiscal sales.
  EXPECT_EQ(to_thousandths(product[1].c_str()), 46000);
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.sales WHERE organization_id = $1 AND status = 'VOIDED' "
                     "AND created_at > now() - interval '1 hour'",
                     org),
            1);
  EXPECT_EQ(admin.row("SELECT balance FROM pos.customers WHERE name = 'Cliente Fiao'")[0].as<std::string>(), "0.00");
  auto b02 = admin.row("SELECT range_end, next_number FROM pos.ncf_sequences WHERE ncf_type = 'B02'");
  EXPECT_EQ(b02[1].as<std::int64_t>(), b02[0].as<std::int64_t>() + 1) << "the B02 range is used up";
  EXPECT_EQ(admin.id("SELECT count(*) FROM pos.sales WHERE ncf IN ('B0200000001', 'B0200000002')"), 2);
  auto dump = cluster.state()->paths().backups / "selfcheck.backup";
  EXPECT_GT(std::filesystem::file_size(dump), 10000u);
}

TEST_F(SelfcheckTest, SecondRunIssuesFreshFiscalNumbers) {
  run_suite();
  auto report = run_suite();
  EXPECT_EQ(core_section(report.text).find("FALLO"), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("Some(\"B0200000003\")"), std::string::npos) << report.text;
  EXPECT_EQ(admin.id("SELECT count(*) FROM core.organizations"), 1);
}

TEST_F(SelfcheckTest, RealBusinessIsLeftAlone) {
  std::int64_t org = admin.write([](pqxx::work& tx) {
    auto id = test::insert_business(tx, {.name = "Colmado Doña Rosa", .slug = "rosa"});
    auto store = test::insert_store(tx, {.org = id, .name = "Principal", .code = "PRIN", .is_default = true});
    auto user = test::insert_user(tx, {.email = "rosa@colmado.do", .name = "Rosa"});
    test::insert_membership(tx, {.org = id, .user = user, .default_store = store, .role = "owner"});
    return id;
  });
  const std::string tables =
      "SELECT (SELECT count(*) FROM pos.products) + (SELECT count(*) FROM pos.sales) + "
      "(SELECT count(*) FROM pos.customers) + (SELECT count(*) FROM pos.ncf_sequences) + "
      "(SELECT count(*) FROM core.organizations) + (SELECT count(*) FROM audit.events)";
  std::int64_t before = count(tables);

  auto report = run_suite();
  EXPECT_EQ(report.failed, 1u) << report.text;
  EXPECT_NE(report.text.find("FALLO negocio de prueba"), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("obtenido \"Colmado Doña Rosa\""), std::string::npos) << report.text;
  EXPECT_EQ(report.text.find("-- comandos --"), std::string::npos);
  EXPECT_EQ(count(tables), before);
  EXPECT_EQ(admin.id("SELECT count(*) FROM core.organizations WHERE id <> $1", org), 0);
}

}  // namespace
