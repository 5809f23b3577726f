// The window sets the user's locale, and es_ES or pt_BR write decimals with
// a comma: numbers read from the database or from text must not care. The
// locales come from scripts/install-deps.sh; a missing one fails the test.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <optional>
#include <string>
#include <tuple>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "money/money.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

// Sets the whole process (C and C++) to `name` for a scope.
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) { std::locale::global(std::locale(name)); }
  ~ProcessLocale() { std::locale::global(std::locale::classic()); }
  ProcessLocale(const ProcessLocale&) = delete;
  ProcessLocale& operator=(const ProcessLocale&) = delete;
};

TEST(Locale, NumbersReadThePointWhateverTheLocale) {
  TestCluster::shared();
  auto [org, store, user, product] = admin().write([](pqxx::work& tx) {
    auto o = test::insert_business(tx, {.name = "Colmado Coma", .slug = "coma"});
    auto s = test::insert_store(tx, {.org = o, .name = "Principal", .code = "PRIN", .is_default = true});
    auto u = test::insert_user(tx, {.email = "ana@coma.do", .name = "Ana"});
    test::insert_membership(tx, {.org = o, .user = u, .default_store = s, .role = "cashier"});
    auto p = test::insert_product(tx, {.org = o, .name = "Jugo", .price = "100.00", .tax_rate = "18.50",
                                       .tax_included = false, .track_stock = false});
    return std::tuple{o, s, u, p};
  });
  test::sign_in({.user = user, .org = org, .store = store, .permissions = {"org.sales.create"}});

  for (const char* name : {"es_ES.UTF-8", "pt_BR.UTF-8"}) {
    SCOPED_TRACE(name);
    std::optional<ProcessLocale> locale;
    try {
      locale.emplace(name);
    } catch (const std::runtime_error&) {
      FAIL() << "locale " << name << " is not installed: run scripts/install-deps.sh";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "the locale must write decimals with a comma";

    EXPECT_EQ(decimal_to_double("18.50"), 18.5);
    // Figures as the database writes them, read back through the pool.
    auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext::anonymous());
    ASSERT_TRUE(conn);
    pqxx::nontransaction tx(conn->get());
    auto row = tx.exec1("SELECT 18.50::numeric(5,2) AS rate, 1234.56::numeric(14,2) AS amount, 2.5::float8 AS f");
    EXPECT_EQ(decimal_to_double(row["rate"].c_str()), 18.5);
    EXPECT_EQ(to_cents(row["amount"].c_str()), 123456);
    EXPECT_EQ(row["f"].as<double>(), 2.5);

    // The whole price path: 18.50 % of RD$100.00 is RD$18.50, not 18.00.
    auto quote = test::call("pos_quote", json{{"lines", json::array({json{{"product_id", product}, {"milli_qty", 1000}}})}});
    ASSERT_TRUE(quote.ok) << quote.error;
    EXPECT_EQ(quote.value["tax"], 1850);
    EXPECT_EQ(quote.value["total"], 11850);
  }
}

}  // namespace
