// Bad input and busy databases, through the dispatcher as the page sends
// them: every refusal is the user's message in their language, never the
// internal error, and nothing is written.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "i18n/catalogues.hpp"
#include "services/password.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::Outcome;
using kv::test::TestCluster;
using kv::test::admin;

namespace {

// Owner permissions for sign_in_owner. With sales, void, discount and cash rights, the commands
// below get past the permission check, so their refusals come from validation.
const std::vector<std::string> kOwner = {"org.sales.create", "org.sales.view",   "org.sales.void",
                                         "org.sales.discount", "org.cash.manage", "org.reports.view"};

// Expected errors are the rendered Spanish catalogue texts, not keys. A refusal that surfaces an
// internal error string therefore fails the comparison.
std::string es(std::string_view key) { return i18n::t("es", key); }
// Fills the {n} placeholder. For example, es_n("validation.text_max", "500") is the limit message
// naming 500.
std::string es_n(std::string_view key, std::string n) { return i18n::t_with("es", key, {{"n", std::move(n)}}); }

// repeat("x", 1 << 20) gives 1,048,576 bytes. repeat("ñ", 500) is 500 characters but 1000 bytes;
// it passes, while 501 is refused, so the 500 bound counts characters, not bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Ids of the rows build_shop seeds; they stay zero until it runs.
struct Shop {
  std::int64_t org = 0, store = 0, user = 0, other_user = 0, rice = 0, loose = 0, customer = 0;
};

// Seeds one business in a single admin write. Ana the owner has a known password, and Luis the
// cashier gets no password hash. There are two untracked-stock products, one sold loose, and a
// customer.
Shop build_shop() {
  Shop s;
  // write returns the callback's value, as the other write calls use to return an id, so this
  // callback returns a throwaway 0.
  admin().write([&](pqxx::work& tx) {
    s.org = test::insert_business(tx, {.name = "Colmado Uno", .slug = "uno"});
    s.store = test::insert_store(tx, {.org = s.org, .name = "Principal", .code = "PRIN", .is_default = true});
    s.user = test::insert_user(tx, {.email = "ana@uno.do", .name = "Ana",
                                    .password_hash = test::password_hash_of("clave-de-ana-1")});
    test::insert_membership(tx, {.org = s.org, .user = s.user, .default_store = s.store, .role = "owner"});
    s.other_user = test::insert_user(tx, {.email = "luis@uno.do", .name = "Luis"});
    test::insert_membership(tx, {.org = s.org, .user = s.other_user, .default_store = s.store, .role = "cashier"});
    s.rice = test::insert_product(tx, {.org = s.org, .name = "Arroz", .price = "100.00", .track_stock = false});
    s.loose = test::insert_product(
        tx, {.org = s.org, .name = "Aceite suelto", .price = "50.00", .track_stock = false, .sells_loose = true});
    s.customer = test::insert_customer(tx, {.org = s.org, .name = "Juan Pérez"});
    return 0;
  });
  return s;
}

// Each test starts from emptied data and a fresh shop. TearDown signs out so a session never
// carries into the next test.
class Robustness : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCluster::shared().reset_data();
    shop = build_shop();
  }
  void TearDown() override { test::sign_out(); }
  void sign_in_owner() {
    test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = kOwner,
                   .name = "Ana", .email = "ana@uno.do", .org_name = "Colmado Uno", .store_name = "Principal"});
  }
  // Counts of sales, payments, audit events, cash sessions, organizations and users, joined as one
  // string. Equal strings before and after show that a refused checkout, void, settle or setup
  // added no row anywhere.
  std::string footprint() {
    auto row = admin().row(
        "SELECT (SELECT count(*) FROM pos.sales), (SELECT count(*) FROM pos.payments), "
        "(SELECT count(*) FROM audit.events), (SELECT count(*) FROM pos.cash_sessions), "
        "(SELECT count(*) FROM core.organizations), (SELECT count(*) FROM core.users)");
    std::string out;
    for (const auto& f : row) out += std::string(f.c_str()) + " ";
    return out;
  }
  Shop shop;
};

// Builds checkout input with one cash payment tendered in full. Keys in extra overwrite or add
// top-level input fields, so a case adds a note, discount or NCF type without rebuilding the cart.
json cart(json lines, json extra = json::object()) {
  json input = {{"lines", std::move(lines)},
                {"payments", json::array({json{{"kind", "CASH"}, {"amount", 1000000}, {"tendered", 1000000}}})}};
  for (auto& [k, v] : extra.items()) input[k] = v;
  return json{{"input", std::move(input)}};
}

// A valid setup_business input. Each case overrides one field, so the only fault is the one under
// test.
json setup(json fields) {
  json input = {{"name", "Colmado Dos"}, {"owner_name", "Rosa"},  {"owner_email", "rosa@dos.do"},
                {"password", "clave-de-rosa-1"}, {"rnc", nullptr}, {"phone", nullptr}, {"business_type", nullptr}};
  for (auto& [k, v] : fields.items()) input[k] = v;
  return json{{"input", std::move(input)}};
}

// Every case must be refused with the catalogue message, and the footprint must stay the same. The
// sale ids given need not exist: the expected error is the text check, not sales.error_not_found,
// so the text is checked before any row is looked up.
TEST_F(Robustness, TextsWithControlCharactersOrBeyondTheirBoundAreRefusedBeforeAnyWork) {
  sign_in_owner();
  // std::string("\0") would be empty; the length constructor keeps the single NUL byte so it can
  // be spliced into the inputs.
  const std::string nul("\0", 1);
  struct Case {
    const char* what;
    const char* command;
    json args;
    std::string error;
  };
  // The cases cover control bytes, escape sequences, C1 and bidirectional controls, and Unicode
  // line separators in one-line fields. They also cover 1 MB texts whose limit differs per field:
  // 2000 for a sale note and 500 for reasons, references, names and e-mails.
  const Case cases[] = {
      {"NUL in a void reason", "sale_void", json{{"id", 1}, {"reason", "error" + nul + "de cajero"}},
       es("validation.text_chars")},
      {"NUL in a business name", "app_setup_business", setup({{"name", "Tien" + nul + "da"}}),
       es("validation.text_chars")},
      {"NUL in a sale note", "pos_checkout", cart(json::array({json{{"product_id", shop.rice}}}), {{"note", "a" + nul + "b"}}),
       es("validation.text_chars")},
      {"NUL after a login e-mail", "auth_login", json{{"email", "ana@uno.do" + nul}, {"password", "clave-de-ana-1"}},
       es("validation.text_chars")},
      {"escape in a payment label", "sale_settle",
       json{{"id", 1}, {"amount", 100}, {"kind", "CASH"}, {"label", "caja\x1b[2J"}, {"reference", nullptr}},
       es("validation.text_chars")},
      {"C1 control in a name", "app_setup_business", setup({{"owner_name", "Rosa\xc2\x85"}}),
       es("validation.text_chars")},
      {"line break in a one-line text", "sale_void", json{{"id", 1}, {"reason", "uno\ndos"}},
       es("validation.text_chars")},
      {"right-to-left override in a business name", "app_setup_business",
       setup({{"name", "Colmado \u202E00.05 DR"}}), es("validation.text_chars")},
      {"left-to-right isolate in an owner's name", "app_setup_business", setup({{"owner_name", "Rosa\u2066"}}),
       es("validation.text_chars")},
      {"line separator in a payment label", "sale_settle",
       json{{"id", 1}, {"amount", 100}, {"kind", "CASH"}, {"label", "caja\u2028total"}, {"reference", nullptr}},
       es("validation.text_chars")},
      {"1 MB note", "pos_checkout", cart(json::array({json{{"product_id", shop.rice}}}), {{"note", repeat("x", 1 << 20)}}),
       es_n("validation.text_max", "2000")},
      {"1 MB void reason", "sale_void", json{{"id", 1}, {"reason", repeat("x", 1 << 20)}},
       es_n("validation.text_max", "500")},
      {"1 MB payment reference", "sale_settle",
       json{{"id", 1}, {"amount", 100}, {"kind", "CARD"}, {"label", "Visa"}, {"reference", repeat("9", 1 << 20)}},
       es_n("validation.text_max", "500")},
      {"1 MB business name", "app_setup_business", setup({{"name", repeat("x", 1 << 20)}}),
       es_n("validation.text_max", "500")},
      {"1 MB setup e-mail", "app_setup_business", setup({{"owner_email", repeat("a", 1 << 20) + "@x.do"}}),
       es_n("validation.text_max", "500")},
      {"501 characters", "sale_void", json{{"id", 1}, {"reason", repeat("ñ", 501)}},
       es_n("validation.text_max", "500")},
  };
  const std::string before = footprint();
  for (const auto& c : cases) {
    // Names the failing case in gtest output, since the loop reuses one pair of assertions.
    SCOPED_TRACE(c.what);
    Outcome out = test::call(c.command, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
  }
  EXPECT_EQ(footprint(), before);

  // At the bound, and line breaks in a multi-line text, pass the reader.
  EXPECT_EQ(test::call("sale_void", json{{"id", 999999}, {"reason", repeat("ñ", 500)}}).error,
            es("sales.error_not_found"));
  // CR LF and tab are accepted in a multi-line note and stored byte for byte. The same line break
  // is refused in the one-line void reason.
  Outcome sale = test::call("pos_checkout", cart(json::array({json{{"product_id", shop.rice}}}),
                                                 {{"note", "línea uno\r\nlínea\tdos"}}));
  ASSERT_TRUE(sale.ok) << sale.error;
  EXPECT_EQ(admin().row("SELECT note FROM pos.sales")[0].as<std::string>(), "línea uno\r\nlínea\tdos");
}

TEST_F(Robustness, SetupEmailNeedsALocalPartAndADomain) {
  TestCluster::shared().reset_data();  // no business yet: the setup reaches its checks
  // Each address lacks a local part, a domain, or both around the @.
  for (const char* email : {"@", "rosa@", "@dos.do", "rosa"}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(test::call("app_setup_business", setup({{"owner_email", email}})).error, es("validation.email"));
  }
}

TEST_F(Robustness, CartsAndDiscountsOutsideTheirRangeAreRefused) {
  sign_in_owner();
  json rice = json{{"product_id", shop.rice}};
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(rice);
  struct Case {
    const char* what;
    json args;
    std::string error;
  };
  // Prices are in cents, as the 10000 credit paying a 100.00 rice sale below shows. A discount of
  // 10001 on a one-rice line is one cent more than the line.
  const Case cases[] = {
      {"negative loose price",
       cart(json::array({json{{"product_id", shop.loose}, {"unit_price", -5000}, {"is_loose", true}}}),
            {{"ncf_type", "B02"}}),
       es_n("validation.min", "0")},
      {"global discount above 100 %", cart(json::array({rice}), {{"global_discount_percent", 150}}),
       es_n("validation.max", "100")},
      {"global discount of 1e308", cart(json::array({rice}), {{"global_discount_percent", 1e308}}),
       es_n("validation.max", "100")},
      {"negative global discount", cart(json::array({rice}), {{"global_discount_percent", -1}}),
       es_n("validation.min", "0")},
      {"line discount above the line", cart(json::array({json{{"product_id", shop.rice}, {"discount", 10001}}})),
       es("sales.error_amount_out_of_range")},
      {"501 lines", cart(many), es_n("sales.error_too_many_lines", "500")},
  };
  const std::string before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::call("pos_checkout", c.args).error, c.error);
  }
  EXPECT_EQ(footprint(), before);
  // pos_quote takes lines at top level and names the discount discountPercent, yet gives the same
  // range and line-count messages as checkout.
  EXPECT_EQ(test::call("pos_quote", json{{"lines", json::array({rice})}, {"discountPercent", 101}}).error,
            es_n("validation.max", "100"));
  EXPECT_EQ(test::call("pos_quote", json{{"lines", many}}).error, es_n("sales.error_too_many_lines", "500"));
  // 500 lines and exactly 100 % still sell.
  many.erase(many.begin());
  // Both bounds are inclusive: 500 lines with a 100 % discount still sell.
  EXPECT_TRUE(test::call("pos_checkout", cart(many, {{"global_discount_percent", 100}})).ok);
}

TEST_F(Robustness, ImpossibleDatesAreRefused) {
  sign_in_owner();
  // 2024 is a leap year and 2023 is not. The padded date is refused for its impossible 31st of
  // April; a padded real date is read.
  for (const char* date : {"0000-01-01", "2024-02-30", "2023-02-29", "2024-13-01", " 2024-04-31 "}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(test::call("daily_report", json{{"date", date}}).error, es("validation.date"));
    EXPECT_EQ(test::call("sales_list", json{{"from", date}}).error, es("validation.date"));
    EXPECT_EQ(test::call("sales_list", json{{"to", date}}).error, es("validation.date"));
  }
  EXPECT_EQ(test::call("daily_report", json{{"date", "2024-02-29"}}).value["date"], "2024-02-29");
  // A blank date counts as no date, so the report runs instead of refusing.
  EXPECT_TRUE(test::call("daily_report", json{{"date", " "}}).ok);
  // Year 1 is accepted where year 0 is refused.
  EXPECT_TRUE(test::call("sales_list", json{{"from", "0001-01-01"}}).ok);
}

TEST_F(Robustness, SettlementKindsAreNormalisedAsCheckoutDoes) {
  sign_in_owner();
  json input = cart(json::array({json{{"product_id", shop.rice}}}));
  // A credit payment on a known customer leaves a balance owed, so sale_settle has something to
  // pay.
  input["input"]["payments"] = json::array({json{{"kind", "CREDIT"}, {"amount", 10000}}});
  input["input"]["customer_id"] = shop.customer;
  Outcome sale = test::call("pos_checkout", input);
  ASSERT_TRUE(sale.ok) << sale.error;
  auto id = sale.value["id"].get<std::int64_t>();
  struct Case {
    const char* kind;
    const char* stored;  // null: refused
  };
  // Unknown kinds are stored as OTHER, and " cash " is trimmed and upper-cased to CASH. Credit in
  // any case is refused, because a settlement cannot itself be on credit.
  for (auto [kind, stored] : {Case{"efectivo", "OTHER"}, Case{"cheque", "OTHER"}, Case{"bitcoin", "OTHER"},
                              Case{" cash ", "CASH"}, Case{"credit", nullptr}, Case{"CREDIT", nullptr}}) {
    SCOPED_TRACE(kind);
    Outcome out = test::call("sale_settle", json{{"id", id}, {"amount", 100}, {"kind", kind}, {"label", ""},
                                                 {"reference", nullptr}});
    if (!stored) {
      EXPECT_EQ(out.error, es("sales.error_settle_credit"));
      continue;
    }
    ASSERT_TRUE(out.ok) << out.error;
    // The newest payment row is the one this settlement just wrote.
    EXPECT_EQ(admin().row("SELECT kind FROM pos.payments ORDER BY id DESC LIMIT 1")[0].as<std::string>(), stored);
  }
}

TEST_F(Robustness, ParallelCashOpensOpenOneSessionAndTheRestHearItIsOpen) {
  sign_in_owner();
  std::vector<std::future<Outcome>> calls;
  // send_command returns futures, so the eight opens run concurrently rather than one after
  // another.
  for (int i = 0; i < 8; ++i) calls.push_back(test::send_command("cash_open", json{{"openingAmount", 100000}}));
  int opened = 0;
  for (auto& c : calls) {
    Outcome out = c.get();
    if (out.ok) ++opened;
    else EXPECT_EQ(out.error, es("sales.drawer_already_open"));
  }
  // Exactly one wins. The single audit event and single session show the losers wrote nothing
  // before hearing the drawer was open.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(admin().id("SELECT count(*) FROM audit.events WHERE verb = 'cash.opened'"), 1);
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.cash_sessions"), 1);
}

TEST_F(Robustness, ClosingAClosedSessionSaysSoAndAnUnknownOrForeignOneIsNotFound) {
  // Sessions are inserted directly as admin, skipping cash_open, so one can belong to another
  // organization.
  auto mine = admin().id("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3) "
                         "RETURNING id", shop.org, shop.store, shop.user);
  auto other_org = admin().write([](pqxx::work& tx) { return test::insert_business(tx, {.name = "Otro", .slug = "otro"}); });
  auto other_store = admin().write([&](pqxx::work& tx) {
    return test::insert_store(tx, {.org = other_org, .name = "P", .code = "P", .is_default = true});
  });
  // Same user, other organization. Closing it by id is answered like an absent id, so its
  // existence is not revealed.
  auto foreign = admin().id("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3) "
                            "RETURNING id", other_org, other_store, shop.user);
  sign_in_owner();
  ASSERT_TRUE(test::call("cash_close", json{{"id", mine}, {"countedAmount", 0}, {"note", nullptr}}).ok);
  // Closed already: said in words, with when and what was counted.
  Outcome again = test::call("cash_close", json{{"id", mine}, {"countedAmount", 0}, {"note", nullptr}});
  // A second close is reported with kind "done" and a message holding the counted amount, not a
  // generic failure.
  EXPECT_EQ(again.kind, "done");
  EXPECT_NE(again.error.find("RD$ 0.00"), std::string::npos) << again.error;
  for (auto id : {foreign, std::int64_t{987654}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(test::call("cash_close", json{{"id", id}, {"countedAmount", 0}, {"note", nullptr}}).error,
              es("common.not_found"));
  }
}

// A row held by someone else ends in the lock's limit, answered as "busy".
TEST_F(Robustness, AWaitForALockEndsWithTheBusyMessage) {
  // A drawer to lock; it is inserted directly so no cash_open is needed.
  auto drawer = admin().id("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3) "
                           "RETURNING id", shop.org, shop.store, shop.user);
  sign_in_owner();
  // A separate admin connection outside the pool, so its lock is held independently of the
  // connection the dispatcher uses.
  auto holder = db::db_connect(TestCluster::shared().db(), TestCluster::shared().db().admin_user,
                               TestCluster::shared().db().admin_password, TestCluster::shared().db().database);
  ASSERT_TRUE(holder);
  pqxx::work held(**holder);
  // FOR UPDATE keeps the row locked until held.abort. cash_close waits on it until the
  // connection's lock limit ends the wait, and that is answered as db_busy.
  held.exec_params("SELECT 1 FROM pos.cash_sessions WHERE id = $1 FOR UPDATE", drawer);
  Outcome out = test::call("cash_close", json{{"id", drawer}, {"countedAmount", 0}, {"note", nullptr}});
  EXPECT_EQ(out.error, es("common.db_busy"));
  // Releasing the lock lets the same close succeed, showing the busy refusal changed nothing.
  held.abort();
  EXPECT_TRUE(test::call("cash_close", json{{"id", drawer}, {"countedAmount", 0}, {"note", nullptr}}).ok);
}

// A pool of one connection with a 200 ms acquire wait, so a held connection quickly starves any
// other caller.
TEST(Pool, ConnectionsCarryTheTillLimitsAndAFullPoolEndsTheWait) {
  const DbConfig db = TestCluster::shared().db();
  auto pool = db::Pool::create(db::db_client_config(db, db.user, db.password, db.database), 1,
                               std::chrono::milliseconds(200));
  {
    auto held = pool->acquire();
    pqxx::nontransaction tx(held.get());
    // Every pooled connection carries these settings: a 20 s statement limit, a 5 s lock limit and
    // JIT off.
    EXPECT_EQ(tx.exec1("SHOW statement_timeout")[0].as<std::string>(), "20s");
    EXPECT_EQ(tx.exec1("SHOW lock_timeout")[0].as<std::string>(), "5s");
    // With JIT on, a checkout with an NCF compiled for a second on every run.
    EXPECT_EQ(tx.exec1("SHOW jit")[0].as<std::string>(), "off");
    // Two waiters at once give up while the one connection is out, each
    // noting on its own thread that the database is busy.
    auto wait_once = [&] {
      // db_conn fails while the only connection is held. take_db_trouble reads the reason recorded
      // on the calling thread, so each async waiter checks its own.
      auto result = db::db_conn(*pool, db::RequestContext::anonymous());
      return !result && take_db_trouble() == DbTrouble::Busy;
    };
    auto first = std::async(std::launch::async, wait_once);
    auto second = std::async(std::launch::async, wait_once);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
  }
  // Nobody waits behind the tickets of those who gave up.
  auto again = std::async(std::launch::async, [&] { return db::db_conn(*pool, db::RequestContext::anonymous()); });
  // The held connection returned at the end of the scope above. A new waiter gets it within the
  // wait, so the two abandoned waits left nothing queued ahead of it.
  EXPECT_TRUE(again.get());
}

// Reuses the seeded shop; login sends auth_login without signing in first.
class Login : public Robustness {
 protected:
  Outcome login(const char* email, const char* password) {
    return test::call("auth_login", json{{"email", email}, {"password", password}});
  }
};

TEST_F(Login, KnownAndUnknownEmailsCostOneHashEach) {
  // Made before the counted loop, so one-time work done by the first login is not counted in any
  // case.
  login("nadie@uno.do", "x");  // the first login may make the stand-in hash
  struct Case {
    const char* email;
    const char* password;
    std::string error;
  };
  // Unknown e-mail, wrong password, user with no password hash, and success each cost exactly one
  // verification. The cost of a login therefore does not differ between them.
  for (const auto& c : {Case{"nadie@uno.do", "clave-de-ana-1", es("auth.invalid_credentials")},
                        Case{"ana@uno.do", "clave-equivocada", es("auth.invalid_credentials")},
                        Case{"luis@uno.do", "sin-clave", es("auth.invalid_credentials")},
                        Case{"ana@uno.do", "clave-de-ana-1", ""}}) {
    SCOPED_TRACE(c.email);
    auto before = password_verifications();
    Outcome out = login(c.email, c.password);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(password_verifications() - before, 1u);
  }
}

TEST_F(Login, RepeatedFailuresPauseTheEmailUntilTheWindowPasses) {
  // Five failures reach the pause.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ana@uno.do", "mala").error, es("auth.invalid_credentials"));
  auto before = password_verifications();
  EXPECT_EQ(login("ana@uno.do", "clave-de-ana-1").error, es("auth.too_many_attempts"));
  // Upper case and a trailing space still hit the pause, so the e-mail is normalised before the
  // pause is checked.
  EXPECT_EQ(login("ANA@uno.do ", "clave-de-ana-1").error, es("auth.too_many_attempts"));
  EXPECT_EQ(password_verifications(), before) << "a paused e-mail costs no hash";
  // Unknown e-mails pause alike, so a pause does not tell that an account exists.
  for (int i = 0; i < 5; ++i) login("nadie@uno.do", "mala");
  EXPECT_EQ(login("nadie@uno.do", "mala").error, es("auth.too_many_attempts"));
  // Other accounts are not affected.
  EXPECT_EQ(login("luis@uno.do", "mala").error, es("auth.invalid_credentials"));

  // Moves every attempt 16 minutes into the past rather than waiting, placing them outside the
  // window.
  admin().exec("UPDATE core.login_attempts SET created_at = created_at - interval '16 minutes'");
  ASSERT_TRUE(login("ana@uno.do", "clave-de-ana-1").ok);
  // A success clears the count: four more failures do not pause.
  for (int i = 0; i < 4; ++i) login("ana@uno.do", "mala");
  EXPECT_TRUE(login("ana@uno.do", "clave-de-ana-1").ok);
}

}  // namespace
