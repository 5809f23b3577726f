// The sales history and the daily sales report through the dispatcher, over
// sales made by checkout and then placed around local midnight.
#include <gtest/gtest.h>

#include <functional>

#include "db/pool.hpp"
#include "money/dates.hpp"
#include "money/money.hpp"
#include "services/sales_search.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::call;
using kv::test::call_ok;
using kv::test::TestCluster;

namespace {

const std::vector<std::string> kSeller = {"org.sales.create"};
const std::vector<std::string> kManager = {"org.sales.create", "org.sales.view", "org.reports.view"};

json cash(std::int64_t amount) { return {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", amount}}; }
json card(std::int64_t amount) { return {{"kind", "CARD"}, {"label", "Tarjeta"}, {"amount", amount}}; }

// One business with two stores, two sellers, a manager (Mariana, whose name
// holds "ana" but is no customer's), two customers and a product of 50.00.
class SalesTest : public ::testing::Test {
 protected:
  TestCluster& cluster = TestCluster::shared();
  test::AdminDb admin;
  std::int64_t org = 0, store = 0, branch = 0, pedro = 0, rosa = 0, mariana = 0, nadie = 0;
  std::int64_t jose = 0, ana = 0, product = 0;

  void SetUp() override {
    cluster.reset_data();
    pqxx::work tx(admin.connection());
    org = test::insert_business(tx, {.name = "Ferretería Sosa", .slug = "sosa"});
    store = test::insert_store(tx, {.org = org, .name = "PRIN", .code = "PRIN"});
    branch = test::insert_store(tx, {.org = org, .name = "SUC2", .code = "SUC2"});
    const std::string& hash = test::password_hash_of("clave-segura-1");
    pedro = test::insert_user(tx, {.email = "pedro@sosa.do", .name = "Pedro", .password_hash = hash});
    rosa = test::insert_user(tx, {.email = "rosa@sosa.do", .name = "Rosa", .password_hash = hash});
    mariana = test::insert_user(tx, {.email = "mariana@sosa.do", .name = "Mariana", .password_hash = hash});
    nadie = test::insert_user(tx, {.email = "nadie@sosa.do", .name = "Nadie", .password_hash = hash});
    jose = test::insert_customer(tx, {.org = org, .name = "José Pérez"});
    ana = test::insert_customer(tx, {.org = org, .name = "Ana Gómez"});
    product = test::insert_product(tx, {.org = org, .name = "Clavos 1 lb", .price = "50.00", .track_stock = false});
    tx.commit();
  }

  void login(std::int64_t user, std::vector<std::string> permissions, std::int64_t store_id = 0) {
    test::sign_in(
        {.user = user, .org = org, .store = store_id ? store_id : store, .permissions = std::move(permissions)});
  }

  // A sale by `seller` in `store_id`, paid as given, returned as its id.
  std::int64_t sell(std::int64_t seller, json payments, std::optional<std::int64_t> customer = std::nullopt,
                    std::int64_t store_id = 0, std::int64_t quantity = 1) {
    login(seller, kSeller, store_id);
    json line = {{"product_id", product}, {"milli_qty", quantity * 1000}, {"unit_price", nullptr}};
    json input = {{"lines", json::array({line})}, {"payments", std::move(payments)}};
    if (customer) input["customer_id"] = *customer;
    return call_ok("pos_checkout", {{"input", input}})["id"].get<std::int64_t>();
  }

  // Places a sale at a moment given with its offset ("2025-03-05 23:30-04").
  void sold_at(std::int64_t sale, const std::string& when) {
    admin.exec("UPDATE pos.sales SET sold_at = $2::timestamptz, created_at = $2::timestamptz WHERE id = $1", sale,
               when);
  }
  void set_status(std::int64_t sale, const std::string& status) {
    admin.exec("UPDATE pos.sales SET status = $2 WHERE id = $1", sale, status);
  }
};

std::vector<std::int64_t> ids_of(const json& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item["id"].get<std::int64_t>());
  return out;
}

}  // namespace

TEST_F(SalesTest, ListFiltersByStatusTextDatesAndSeller) {
  auto c = sell(pedro, json::array({cash(5000)}));               // number 1, no customer
  auto a = sell(pedro, json::array({card(5000)}), jose);          // number 2
  admin.exec("UPDATE pos.store_counters SET next_sale = 42 WHERE store_id = $1", store);
  admin.exec("UPDATE pos.sales SET ncf = 'B0100000042' WHERE id = $1", a);
  auto b = sell(rosa, json::array({cash(5000)}), ana, branch);    // number 1 of the branch
  auto b42 = sell(rosa, json::array({cash(5000)}), std::nullopt);  // number 42
  sold_at(c, "2025-03-04 12:00-04");
  sold_at(a, "2025-03-05 23:30-04");  // 03:30 UTC on the 6th: still the 5th here
  sold_at(b, "2025-03-06 00:05-04");
  sold_at(b42, "2025-03-06 10:00-04");
  set_status(c, "VOIDED");

  struct Case {
    const char* what;
    json args;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"no filter, newest first", json::object(), {b42, b, a, c}},
      {"status", {{"status", "COMPLETED"}}, {b42, b, a}},
      {"status as sent, not upper-cased", {{"status", "voided"}}, {}},
      {"voided", {{"status", "VOIDED"}}, {c}},
      {"name without accent or case", {{"q", "jose"}}, {a}},
      {"name with accents", {{"q", "  PÉREZ "}}, {a}},
      {"customer names only, not cashiers", {{"q", "ana"}}, {b}},
      {"digits: number and NCF", {{"q", "42"}}, {b42, a}},
      {"letters and digits: NCF, and the number of all digits", {{"q", "B01"}}, {b, a, c}},
      {"blanks are no filter", {{"q", "   "}}, {b42, b, a, c}},
      {"one local day", {{"from", "2025-03-05"}, {"to", "2025-03-05"}}, {a}},
      {"from a day on", {{"from", " 2025-03-06 "}}, {b42, b}},
      {"up to a day", {{"to", "2025-03-05"}}, {a, c}},
      {"a date in another form is ignored", {{"from", "05/03/2025"}}, {b42, b, a, c}},
      {"nulls are absent", {{"q", nullptr}, {"status", nullptr}, {"page", nullptr}}, {b42, b, a, c}},
  };
  login(mariana, kManager);
  for (const auto& tc : cases) {
    auto page = call_ok("sales_list", tc.args);
    EXPECT_EQ(ids_of(page["items"]), tc.expected) << tc.what;
    EXPECT_EQ(page["total"], tc.expected.size()) << tc.what;
    EXPECT_EQ(page["pages"], 1) << tc.what;
  }

  // A seller sees only their own sales; one who may not sell or view, none.
  struct Seen {
    std::int64_t user;
    std::vector<std::string> permissions;
    std::vector<std::int64_t> expected;
  };
  const Seen seen[] = {{pedro, kSeller, {a, c}}, {rosa, kSeller, {b42, b}}, {rosa, {"org.sales.view"}, {b42, b, a, c}}};
  for (const auto& s : seen) {
    login(s.user, s.permissions);
    auto page = call_ok("sales_list", json::object());
    EXPECT_EQ(ids_of(page["items"]), s.expected);
    EXPECT_EQ(page["total"], s.expected.size());
  }
  login(nadie, {"org.reports.view"});
  EXPECT_EQ(call("sales_list", json::object()).error, "Sin permiso");
  login(mariana, kManager);
  EXPECT_EQ(call("sales_list", {{"page", "2"}}).error, "command sales_list invalid value for key page: expected integer");

  // Items are the shared sale record.
  login(mariana, kManager);
  auto first = call_ok("sales_list", {{"q", "jose"}})["items"][0];
  EXPECT_EQ(first["number"], 2);
  EXPECT_EQ(first["ncf"], "B0100000042");
  EXPECT_EQ(first["customer_name"], "José Pérez");
  EXPECT_EQ(first["cashier_name"], "Pedro");
  EXPECT_EQ(first["total"], 5000);
  EXPECT_EQ(first["sold_at"], "05/03/2025 23:30");
}

TEST_F(SalesTest, ListPagesThirtyAtATimeNewestFirst) {
  std::vector<std::int64_t> made;
  for (int i = 0; i < 61; ++i) made.push_back(sell(pedro, json::array({cash(5000)})));
  // Two sales at the same moment: the higher id first.
  sold_at(made[0], "2020-01-01 08:00-04");
  sold_at(made[1], "2020-01-01 08:00-04");

  login(mariana, kManager);
  struct Case {
    json page;
    std::int64_t shown_page;
    std::size_t items;
  };
  const Case cases[] = {{nullptr, 1, 30}, {0, 1, 30}, {-5, 1, 30}, {2, 2, 30}, {3, 3, 1}, {4, 4, 0}};
  for (const auto& c : cases) {
    json args = json::object();
    if (!c.page.is_null()) args["page"] = c.page;
    auto page = call_ok("sales_list", args);
    EXPECT_EQ(page["items"].size(), c.items) << c.page;
    EXPECT_EQ(page["total"], 61) << c.page;
    EXPECT_EQ(page["page"], c.shown_page) << c.page;
    EXPECT_EQ(page["pages"], 3) << c.page;
  }
  auto second = call_ok("sales_list", {{"page", 2}})["items"];
  EXPECT_EQ(second[29]["id"], made[1]);
  EXPECT_EQ(call_ok("sales_list", {{"page", 3}})["items"][0]["id"], made[0]);
  auto first = call_ok("sales_list", json::object())["items"];
  EXPECT_EQ(first[0]["id"], made[60]);
  auto whole = call_ok("sales_list", json::object());
  std::vector<std::string> keys;
  for (const auto& item : whole.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "page", "pages"}));
}

// A business day runs from local midnight to local midnight in Santo Domingo
// (04:00 UTC to 04:00 UTC).
TEST_F(SalesTest, DailyReportCountsOneLocalBusinessDayOfTheStore) {
  auto before = sell(pedro, json::array({cash(5000)}));
  auto early = sell(pedro, json::array({cash(2000), card(3000)}), jose);
  auto late = sell(rosa, json::array({card(1000), card(9000)}), std::nullopt, store, 2);
  auto after = sell(pedro, json::array({cash(5000)}));
  auto voided = sell(pedro, json::array({{{"kind", "TRANSFER"}, {"label", "Transferencia"}, {"amount", 90000}}}),
                     std::nullopt, store, 18);
  auto elsewhere = sell(pedro, json::array({cash(5000)}), std::nullopt, branch);
  sold_at(before, "2025-03-04 23:50-04");  // 03:50 UTC on the 5th
  sold_at(early, "2025-03-05 00:10-04");
  sold_at(late, "2025-03-05 23:30-04");    // 03:30 UTC on the 6th
  sold_at(after, "2025-03-06 00:05-04");
  sold_at(voided, "2025-03-05 12:00-04");
  sold_at(elsewhere, "2025-03-05 12:00-04");
  set_status(voided, "VOIDED");

  login(mariana, kManager);
  auto report = call_ok("daily_report", {{"date", "2025-03-05"}});
  json expected = json::parse(R"({"date":"2025-03-05","rows":[
      {"id":0,"number":2,"time":"00:10","ncf":null,"customer":"José Pérez","payment":"Efectivo, Tarjeta","total":5000},
      {"id":0,"number":3,"time":"23:30","ncf":null,"customer":null,"payment":"Tarjeta","total":10000}],
      "total":15000,"count":2,"by_kind":[["Tarjeta",13000],["Efectivo",2000]]})");
  expected["rows"][0]["id"] = early;
  expected["rows"][1]["id"] = late;
  EXPECT_EQ(report, json(expected)) << report.dump();

  // Its first rows alone: the whole day's total, count and money, and whether more are left.
  struct Ahead {
    std::int64_t first;
    std::size_t rows;
    bool more;
  };
  for (const Ahead& a : {Ahead{0, 0, true}, Ahead{1, 1, true}, Ahead{2, 2, false}, Ahead{60, 2, false}}) {
    auto head = call_ok("daily_report", {{"date", "2025-03-05"}, {"first", a.first}});
    json want = expected;
    want["rows"].erase(want["rows"].begin() + static_cast<std::ptrdiff_t>(a.rows), want["rows"].end());
    want["more"] = a.more;
    EXPECT_EQ(head, want) << a.first;
  }
  // Read in parts, each after the last sale read: the day's rows once each, in order.
  json part = call_ok("daily_report", {{"date", "2025-03-05"}, {"first", 1}, {"afterId", early}});
  EXPECT_EQ(part, json({{"rows", json::array({expected["rows"][1]})}, {"more", false}})) << part.dump();
  part = call_ok("daily_report", {{"date", "2025-03-05"}, {"first", 1}, {"afterId", late}});
  EXPECT_EQ(part, json({{"rows", json::array()}, {"more", false}})) << part.dump();

  auto empty = call_ok("daily_report", {{"date", "2025-03-07"}});
  EXPECT_EQ(empty, json::parse(R"({"date":"2025-03-07","rows":[],"total":0,"count":0,"by_kind":[]})"));

  // Without a readable date: today's business day. The shop's day is read
  // around the sale and each report: a run crossing midnight only checks that
  // the report took one of the two days.
  const std::string day_of_sale = business_today();
  auto today = sell(pedro, json::array({cash(5000)}));
  login(mariana, kManager);
  for (json args : {json::object(), json{{"date", "05/03/2025"}}, json{{"date", nullptr}}}) {
    auto now = call_ok("daily_report", args);
    const std::string day_after = business_today();
    if (day_after != day_of_sale) {
      EXPECT_TRUE(now["date"] == day_of_sale || now["date"] == day_after) << args;
      continue;
    }
    EXPECT_EQ(now["date"], day_after) << args;
    ASSERT_EQ(now["rows"].size(), 1u) << args;
    EXPECT_EQ(now["rows"][0]["id"], today);
  }

  login(pedro, kSeller);
  EXPECT_EQ(call("daily_report", json::object()).error, "Sin permiso");
}

// The self-test's search: number as text, NCF, accent-free names, one day.
TEST_F(SalesTest, SearchSalesForTheSelfTest) {
  auto a = sell(pedro, json::array({cash(5000)}), jose);
  auto b = sell(pedro, json::array({cash(5000)}), ana, branch);
  sold_at(a, "2025-03-05 23:30-04");
  sold_at(b, "2025-03-06 09:00-04");
  login(mariana, kManager);
  auto pool = cluster.state()->pool();
  auto conn = db::db_conn(*pool, db::RequestContext::of(*cluster.state()->current_session()));
  ASSERT_TRUE(conn);
  struct Case {
    const char* what;
    std::function<void(SalesSearch&)> narrow;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"all", [](SalesSearch&) {}, {b, a}},
      {"one store", [&](SalesSearch& s) { s.store_id = store; }, {a}},
      {"one local day", [](SalesSearch& s) { s.day = parse_opt_date("2025-03-05"); }, {a}},
      {"name", [](SalesSearch& s) { s.text = " jose "; }, {a}},
      {"number as text", [](SalesSearch& s) { s.text = "1"; }, {b, a}},
      {"status", [](SalesSearch& s) { s.status = "VOIDED"; }, {}},
      {"limit and offset", [](SalesSearch& s) { s.limit = 1, s.offset = 1; }, {a}},
  };
  for (const auto& c : cases) {
    SalesSearch search;
    search.org_id = org;
    c.narrow(search);
    auto found = search_sales(conn->get(), search);
    ASSERT_TRUE(found) << found.error().full_text();
    EXPECT_EQ(ids_of(*found), c.expected) << c.what;
  }
}

// A credit sale settled later is counted once in the day's money: the part
// still owed under its credit label, the settlement under the method that
// took it; the amounts add up to the day's total.
TEST_F(SalesTest, DailyReportCountsASettledCreditOnce) {
  json credit = {{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", 15000}};
  auto fiado = sell(pedro, json::array({credit}), jose, store, 3);
  auto paid = sell(pedro, json::array({cash(5000)}));
  sold_at(fiado, "2025-03-05 09:00-04");
  sold_at(paid, "2025-03-05 10:00-04");
  call_ok("sale_settle", {{"id", fiado}, {"amount", 10000}, {"kind", "CASH"}, {"label", "Efectivo"}});

  login(mariana, kManager);
  auto report = call_ok("daily_report", {{"date", "2025-03-05"}});
  EXPECT_EQ(report["total"], 20000);
  EXPECT_EQ(report["by_kind"], json::parse(R"([["Efectivo", 15000], ["Crédito", 5000]])"));
  std::int64_t cards = 0;
  for (const auto& pair : report["by_kind"]) cards += pair[1].get<std::int64_t>();
  EXPECT_EQ(cards, report["total"].get<std::int64_t>());
}

// A sale on two credit labels, partly settled: the settlement pays the older
// credit first, and the day's report and the payment-methods report count
// the same money under the same labels.
TEST_F(SalesTest, DayAndPaymentMethodsCountSplitCreditAlike) {
  json older = {{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", 10000}};
  json newer = {{"kind", "CREDIT"}, {"label", "Fiado"}, {"amount", 5000}};
  auto fiado = sell(pedro, json::array({older, newer}), jose, store, 3);
  sold_at(fiado, "2025-03-05 09:00-04");
  call_ok("sale_settle", {{"id", fiado}, {"amount", 12000}, {"kind", "CASH"}, {"label", "Efectivo"}});

  login(mariana, kManager);
  auto day = call_ok("daily_report", {{"date", "2025-03-05"}});
  EXPECT_EQ(day["by_kind"], json::parse(R"([["Efectivo", 12000], ["Fiado", 3000]])"));
  auto methods = call_ok("report_run", {{"key", "payment-methods"}, {"preset", "custom"}, {"from", "2025-03-05"},
                                        {"to", "2025-03-05"}, {"allStores", false}});
  json pairs = json::array();
  for (const auto& row : methods["rows"]) pairs.push_back({row["label"], row["total"]});
  EXPECT_EQ(pairs, day["by_kind"]);
}

// Sale numbers run per store: a list across stores names each sale's store.
TEST_F(SalesTest, ListAcrossStoresNamesEachSalesStore) {
  auto here = sell(pedro, json::array({cash(5000)}));
  auto there = sell(rosa, json::array({cash(5000)}), std::nullopt, branch);
  login(mariana, kManager);
  auto items = call_ok("sales_list", json::object())["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], there);
  EXPECT_EQ(items[0]["number"], items[1]["number"]);
  EXPECT_EQ(items[0]["store_name"], "SUC2");
  EXPECT_EQ(items[1]["id"], here);
  EXPECT_EQ(items[1]["store_name"], "PRIN");
}
