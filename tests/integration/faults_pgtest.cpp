// Faults of the database seen from the shop: a server that stops answering
// while the window waits on it, a commit whose answer is lost and the
// repeats of its key, a backup cut short, and a customer or category deleted while tills use it. Each is made
// for real on the test cluster: the server's processes stopped, the backend
// ended while its commit waits, the dump's backend ended, clients racing.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "commands/dispatch.hpp"
#include "commands/registry.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "i18n/catalogues.hpp"
#include "log/log.hpp"
#include "money/money.hpp"
#include "services/password.hpp"
#include "startup/boot.hpp"
#include "support/cluster.hpp"
#include "support/command_samples.hpp"
#include "support/commands.hpp"
#include "support/doubt.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/load.hpp"
#include "support/wait.hpp"

using namespace kv;
using test::joined;
using test::admin;
using test::TestCluster;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string words(std::string_view key) { return i18n::t(TestCluster::shared().state()->locale(), key); }

bool is_internal(const test::Outcome& out) { return !out.ok && out.error.starts_with("Ocurrió un error interno"); }

test::LoadShop owners_shop() { return test::owners_shop("Cajera Carga"); }

std::string attempt_key(int n) { return test::attempt_key("7b0c4f3e-2a1d-4c5e-9f00-", n); }

json cash_sale(std::int64_t product, std::optional<std::string> key = std::nullopt) {
  json input = {{"lines", json::array({{{"product_id", product}, {"milli_qty", 1000}}})},
                {"payments", json::array({{{"kind", "CASH"}, {"amount", 11800}, {"tendered", 20000}}})}};
  if (key) input["attempt_key"] = *key;
  return {{"input", input}};
}

// A new customer's keyed save.
json customer_without_document(const std::string& name, const std::string& key) {
  return {{"input",
           {{"id", nullptr},
            {"name", name},
            {"doc_type", "NONE"},
            {"doc_number", nullptr},
            {"phone", nullptr},
            {"email", nullptr},
            {"address", nullptr},
            {"notes", nullptr}}},
          {"attemptKey", key}};
}

// ---- a server that does not answer -------------------------------------------------

pid_t postmaster_pid() {
  std::ifstream in(TestCluster::shared().state()->paths().pgdata / "postmaster.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Every process of the test cluster's server stopped (SIGSTOP), as a server
// whose machine or link has hung: connections stay open and nothing answers.
// With `backends_too` false, the postmaster alone: open connections go on
// working, a new one is taken by the kernel and never answered.
class ServerStopped {
 public:
  explicit ServerStopped(bool backends_too = true) {
    const pid_t postmaster = postmaster_pid();
    if (postmaster <= 0) throw std::runtime_error("no postmaster.pid");
    pids_.push_back(postmaster);
    ::kill(postmaster, SIGSTOP);
    if (!backends_too) return;
    for (pid_t child : children_of(postmaster)) {
      pids_.push_back(child);
      ::kill(child, SIGSTOP);
    }
  }
  ~ServerStopped() { resume(); }
  ServerStopped(const ServerStopped&) = delete;
  ServerStopped& operator=(const ServerStopped&) = delete;
  void resume() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// ---- commit answers lost -------------------------------------------------------

using test::CommitAnswersLost;

std::int64_t audited(std::int64_t org, const char* verb) {
  return admin().id("SELECT count(*) FROM audit.events WHERE organization_id = $1 AND verb = $2", org,
                    std::string(verb));
}

}  // namespace

// ---- the window's thread never waits for the database --------------------------------

// The table itself refuses a row that would run on the window's thread and
// take the database.
TEST(WindowThread, TheTableRefusesAnInlineRowThatTakesTheDatabase) {
  using commands::Db;
  for (Db db : {Db::Take, Db::TryTake}) {
    commands::CommandTable table;
    EXPECT_THROW(table.add(
                     {.name = "inline_reader",
                      .run = commands::Run::Inline,
                      .guard = commands::Guard::login(),
                      .write = commands::Write::none(),
                      .db = db},
                     {}, +[](commands::CallContext&) -> Result<json> { return json(nullptr); }),
                 std::logic_error);
  }
}

// With every process of the server stopped, each inline row of the program's
// table answers (whatever it answers) instead of holding the window's thread;
// once the server runs again, so do the commands that need it.
TEST(WindowThread, EveryInlineCommandAnswersWithTheServerStopped) {
  owners_shop();
  // The pool holds a connection with this member's variables, as after a
  // first screen: a member check would be sent on it.
  test::call_ok("cash_status");
  std::atomic<bool> restarted{false};
  Dispatcher dispatcher(TestCluster::shared().state(), TestCluster::shared().runtime(),
                        ShellHooks{.restart = [&] { restarted = true; }});
  std::vector<std::string> inline_rows;
  for (const auto& row : commands::command_table().rows())
    if (row.run == commands::Run::Inline) inline_rows.push_back(row.name);
  ASSERT_GE(inline_rows.size(), 4u);

  ServerStopped stopped;
  for (const auto& name : inline_rows) {
    SCOPED_TRACE(name);
    json args = name == "app_set_locale" ? json{{"locale", "es"}} : json::object();
    auto answered = std::async(std::launch::async, [&dispatcher, name, args] {
      std::promise<test::Outcome> promise;
      auto answer = promise.get_future();
      dispatcher.dispatch(name, args,
                          Reply{[&](json v) { promise.set_value({true, true, std::move(v), {}}); },
                                [&](std::string e) { promise.set_value({true, false, nullptr, std::move(e)}); }});
      return answer.get();
    });
    if (answered.wait_for(test::scaled(std::chrono::seconds(5))) != std::future_status::ready) {
      ADD_FAILURE() << name << " waited for the stopped server";
      stopped.resume();
    }
    auto out = answered.get();
    EXPECT_FALSE(is_internal(out)) << out.error;
  }
  EXPECT_TRUE(restarted);
  stopped.resume();
  EXPECT_TRUE(test::call("cash_status").ok);
}

// ---- searches on a stalled server ---------------------------------------------------

namespace {

// Each answer's time from when its command was sent.
struct Timed {
  std::string name;
  std::future<test::Outcome> answer;
  Clock::time_point sent = Clock::now();
  std::optional<Clock::duration> took;
  test::Outcome out;
  // Waits until `deadline` at most; false when still unanswered.
  bool wait(Clock::time_point deadline) {
    if (took) return true;
    if (answer.wait_until(deadline) != std::future_status::ready) return false;
    took = Clock::now() - sent;
    out = answer.get();
    return true;
  }
};

Timed timed(std::string name, json args) {
  auto answer = test::send_command(name, std::move(args));
  return Timed{std::move(name), std::move(answer), Clock::now(), std::nullopt, {}};
}

Timed timed(Dispatcher& through, std::string name, json args) {
  const auto sent = Clock::now();
  auto answer = test::send_command(through, name, std::move(args));
  return Timed{std::move(name), std::move(answer), sent, std::nullopt, {}};
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// A search waits on a locked table; the server stops (a hung machine: the
// kernel still takes every packet, nothing answers); a newer search of the
// same field is typed, and searches of every field pile up, more than there
// are workers. The older search's cancel waits for the server off every
// worker and outside every lock, and searches never take every worker: the
// status answers at once, and a drawer's status and a sale answer in words
// within the pool's bound, while the stall lasts longer than both.
TEST(StalledServer, SearchesWaitingOnItNeverHoldTheStatusOrASale) {
  auto shop = owners_shop();
  test::call_ok("cash_status");  // a pooled connection with the member's variables
  auto locker = TestCluster::shared().admin();
  pqxx::work lock(*locker);
  lock.exec("LOCK TABLE pos.products IN ACCESS EXCLUSIVE MODE");

  Timed older = timed("products_list", {{"q", "Arroz"}, {"turn", "prodQ"}});
  ASSERT_TRUE(test::wait_until("the search waiting on the locked table", [] {
    return admin().id("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                      "AND query LIKE '%pos.products%'") == 1;
  }));
  ServerStopped stopped;
  const auto stall_began = Clock::now();

  std::vector<Timed> searches;
  searches.push_back(timed("products_list", {{"q", "Arroz b"}, {"turn", "prodQ"}}));
  const unsigned many = TestCluster::shared().runtime().workers() * 2;
  for (unsigned i = 0; i < many; ++i) {
    const std::string n = std::to_string(i);
    searches.push_back(timed("customers_list", {{"q", "Cliente " + n}, {"turn", "custQ" + n}}));
    searches.push_back(timed("global_search", {{"q", "c" + n}, {"turn", "srchQ" + n}}));
    // Typed past: only the last of these is still wanted.
    searches.push_back(timed("pos_search", {{"q", "ar" + n}, {"turn", "posSearch"}}));
  }
  Timed status = timed("app_status", json::object());
  Timed drawer = timed("cash_status", json::object());
  Timed sale = timed("pos_checkout", cash_sale(shop.rice));

  // The program's own bounds: the status waits 750 ms for the database; any
  // other command gives up on a silent server at the pool's silence limit.
  const auto status_bound = test::scaled(std::chrono::seconds(3));
  const auto command_bound = db::kServerSilenceLimit + test::scaled(std::chrono::seconds(5));
  const bool status_in = status.wait(status.sent + status_bound);
  drawer.wait(drawer.sent + command_bound);
  sale.wait(sale.sent + command_bound);
  const auto stalled_for = Clock::now() - stall_began;
  stopped.resume();

  ASSERT_TRUE(status_in) << "app_status waited past " << ms(status_bound) << " ms";
  EXPECT_EQ(status.out.value["database"], "down") << status.out.value.dump();
  for (Timed* t : {&drawer, &sale}) {
    SCOPED_TRACE(t->name);
    ASSERT_TRUE(t->took) << "still waiting after " << ms(command_bound) << " ms";
    EXPECT_FALSE(t->out.ok);
    EXPECT_TRUE(t->out.error == words("common.db_unavailable") || t->out.error == words("common.db_busy"))
        << t->out.error;
  }
  EXPECT_GE(stalled_for, std::max(*drawer.took, *sale.took)) << "the stall ended before the answers";
  std::printf("# stalled %lld ms: app_status %lld ms, cash_status %lld ms, sale %lld ms\n", ms(stalled_for),
              ms(*status.took), ms(*drawer.took), ms(*sale.took));

  // Once the server runs, every search has its answer, in words, the older
  // one that it was typed past.
  lock.abort();
  const auto all_by = Clock::now() + test::scaled(std::chrono::seconds(60));
  ASSERT_TRUE(older.wait(all_by));
  EXPECT_EQ(older.out.error, words("common.search_superseded"));
  EXPECT_EQ(older.out.kind, "superseded") << "the page asks again only on this word";
  for (auto& t : searches) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.wait(all_by)) << "a search never answered";
    EXPECT_FALSE(is_internal(t.out)) << t.out.error;
  }
  EXPECT_TRUE(test::wait_until("the program answers again", [] { return test::call("cash_status").ok; }));
  auto found = test::call("products_list", {{"q", "Arroz"}, {"turn", "prodQ"}});
  EXPECT_TRUE(found.ok) << found.error;
}

// The server's listener stops alone (the connections in use go on): a
// search typed past is asked to stop through it, and that request is never
// answered. The older search then ends by itself, but its connection is not
// pooled again, since the request could still reach the server and end
// whatever the connection ran next: it is closed once the pool's bound has
// passed, while the newer search is answered at once.
TEST(StalledServer, AConnectionWhoseCancelIsNeverAnsweredIsClosed) {
  owners_shop();
  {
    // Two pooled connections: one for each search, none to open meanwhile.
    auto state = TestCluster::shared().state();
    const auto as = db::RequestContext::of(*state->current_session());
    auto one = db::db_conn(*state->pool(), as);
    auto two = db::db_conn(*state->pool(), as);
    ASSERT_TRUE(one && two);
  }
  auto locker = TestCluster::shared().admin();
  pqxx::work lock(*locker);
  lock.exec("LOCK TABLE pos.products IN ACCESS EXCLUSIVE MODE");
  Timed older = timed("products_list", {{"q", "Arroz"}, {"turn", "prodQ"}});
  std::int64_t older_pid = 0;
  ASSERT_TRUE(test::wait_until("the search waiting on the locked table", [&] {
    auto rows = admin().exec("SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                             "AND query LIKE '%pos.products%'");
    if (rows.size() == 1) older_pid = rows[0][0].as<std::int64_t>();
    return rows.size() == 1;
  }));
  ServerStopped stopped(false);
  Timed newer = timed("products_list", {{"q", "Arroz b"}, {"turn", "prodQ"}});
  lock.abort();
  const auto bound = db::kServerSilenceLimit + test::scaled(std::chrono::seconds(5));
  ASSERT_TRUE(newer.wait(newer.sent + test::scaled(std::chrono::seconds(4))));
  EXPECT_TRUE(newer.out.ok) << newer.out.error;
  auto connected = [&] { return admin().id("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", older_pid); };
  EXPECT_EQ(connected(), 1) << "closed before its cancel's bound";
  ASSERT_TRUE(older.wait(older.sent + bound)) << "the older search still waiting on its cancel";
  EXPECT_TRUE(test::wait_until("the older search's connection closed", [&] { return connected() == 0; },
                               std::chrono::seconds(5)));
  EXPECT_GE(*older.took, db::kServerSilenceLimit - std::chrono::seconds(1));
  stopped.resume();
  EXPECT_TRUE(test::call("products_list", {{"q", "Arroz"}, {"turn", "prodQ"}}).ok);
}

// ---- every statement within the silence limit ----------------------------------------

namespace {

// How long `work` took on a pooled connection, and whether the connection
// was cut under it.
struct Ran {
  Clock::duration took;
  bool cut = false;
};

Ran run_on(db::Pool& pool, const std::function<void(db::Connection&)>& work) {
  auto conn = pool.acquire();
  const auto began = Clock::now();
  try {
    work(conn.get());
  } catch (const pqxx::broken_connection&) {
    return {Clock::now() - began, true};
  } catch (const pqxx::sql_error&) {  // the server's own limit came first
  }
  return {Clock::now() - began, false};
}

// The connections of the shared pool the stall will find idle, with the
// member's variables set.
void warm_pool(std::size_t count) {
  auto state = TestCluster::shared().state();
  const auto as = db::RequestContext::of(*state->current_session());
  std::vector<db::PooledConnection> held;
  for (std::size_t i = 0; i < count; ++i) {
    auto conn = db::db_conn(*state->pool(), as);
    ASSERT_TRUE(conn) << conn.error().full_text();
    held.push_back(std::move(*conn));
  }
}

std::size_t children_now() { return children_of(::getpid()).size(); }

}  // namespace

// A server that says nothing past the bound while a statement waits (a long
// sleep here says nothing, as a stopped server would) has the statement cut,
// whatever moment it was sent: as the connection's first, the moment the
// last answer came, inside a transaction, as a prepared execute. A
// connection that sat idle past the bound, and an answer within it, are not.
TEST(StatementWatch, EveryStatementWaitsAtMostTheBoundWhateverMomentItWasSent) {
  const DbConfig db = TestCluster::shared().db();
  const auto bound = test::scaled(std::chrono::milliseconds(1'000));
  auto pool = db::Pool::create(db::db_client_config(db, db.user, db.password, db.database), 2, db::kPoolWait, bound);
  using Work = std::function<void(db::Connection&)>;
  struct Case {
    const char* sent;
    bool cut;
    Work work;
  };
  const Case cases[] = {
      {"first on the connection", true, [](db::Connection& c) { pqxx::nontransaction(c).exec("SELECT pg_sleep(60)"); }},
      {"right after an answer", true,
       [](db::Connection& c) {
         pqxx::nontransaction tx(c);
         tx.exec("SELECT 1");
         tx.exec("SELECT pg_sleep(60)");
       }},
      {"inside a transaction", true,
       [](db::Connection& c) {
         pqxx::work tx(c);
         tx.exec("SELECT 1");
         tx.exec("SELECT pg_sleep(60)");
       }},
      {"as a prepared execute", true,
       [](db::Connection& c) {
         c.prepare("kv_test_sleep", "SELECT pg_sleep($1)");
         pqxx::nontransaction tx(c);
         tx.exec_prepared("kv_test_sleep", 60);
       }},
      {"after the connection sat idle past the bound", false,
       [&](db::Connection& c) {
         pqxx::nontransaction tx(c);
         tx.exec("SELECT 1");
         std::this_thread::sleep_for(bound * 2);
         tx.exec("SELECT 1");
       }},
      {"answered within the bound", false,
       [&](db::Connection& c) { pqxx::nontransaction(c).exec("SELECT pg_sleep(" + std::to_string(static_cast<double>(ms(bound)) / 4000) + ")"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const Ran ran = run_on(*pool, c.work);
    EXPECT_EQ(ran.cut, c.cut) << "after " << ms(ran.took) << " ms";
    if (c.cut) {
      EXPECT_LT(ran.took, bound + test::scaled(std::chrono::seconds(2)));
    }
  }
}

// Every process of the server stops for a minute. A read, two searches, a
// keyed sale and a report wait on locked tables; a keyed write waits for
// its commit; more calls come after the stop until every worker is held.
// Each is answered in words within the silence limit, whatever moment its
// statement went out; the status at once, and the searches that cannot
// start within the pool's wait. The sale is made once or not at all, and
// the write in doubt records once when repeated.
TEST(StalledServer, EveryCallIsAnsweredInWordsWithinItsBound) {
  auto shop = owners_shop();
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  warm_pool(12);
  // Workers and seats of their own, so the counts below hold every worker.
  Runtime runtime{8, 2};
  Dispatcher dispatcher(TestCluster::shared().state(), runtime);
  const std::string sale_key = attempt_key(84), customer_key = attempt_key(85);
  const json customer = customer_without_document("Cliente de la espera", customer_key);
  const std::int64_t customers_before = audited(shop.org, "customer.saved");

  std::optional<CommitAnswersLost> losing(std::in_place);
  std::vector<Timed> bounded;  // answered within the silence limit
  bounded.push_back(timed(dispatcher, "customer_save", customer));
  ASSERT_TRUE(test::wait_until("the write's commit waiting", [] {
    return admin().id("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == 1;
  }));
  auto locker = TestCluster::shared().admin();
  pqxx::work lock(*locker);
  lock.exec("LOCK TABLE pos.products, pos.sales IN ACCESS EXCLUSIVE MODE");
  bounded.push_back(timed(dispatcher, "product_get", {{"id", shop.rice}}));
  bounded.push_back(timed(dispatcher, "products_list", {{"q", "Arroz"}, {"turn", "prodQ"}}));
  bounded.push_back(timed(dispatcher, "pos_search", {{"q", "Arr"}, {"turn", "posSearch"}}));
  bounded.push_back(timed(dispatcher, "pos_checkout", cash_sale(shop.rice, sale_key)));
  bounded.push_back(timed(dispatcher, "daily_report", {{"date", " "}}));
  ASSERT_TRUE(test::wait_until("five calls waiting on the locks", [] {
    return admin().id("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == 5;
  }));
  ServerStopped stopped;
  const auto stall_began = Clock::now();

  // Every worker held: two calls sent once the server stopped take the last.
  for (int i = 0; i < 2; ++i) bounded.push_back(timed(dispatcher, "cash_status", json::object()));
  Timed status = timed(dispatcher, "app_status", json::object());
  std::vector<Timed> refused;  // no worker to start them: busy within the pool's wait
  refused.push_back(timed(dispatcher, "customers_list", {{"q", "Cli"}, {"turn", "custQ"}}));
  refused.push_back(timed(dispatcher, "global_search", {{"q", "c"}, {"turn", "srchQ"}}));
  refused.push_back(timed(dispatcher, "products_list", {{"q", "Hab"}, {"turn", "prodQ2"}}));
  // Typed past: the older search's cancel waits for the stopped server.
  refused.push_back(timed(dispatcher, "pos_search", {{"q", "Arro"}, {"turn", "posSearch"}}));

  const bool status_in = status.wait(status.sent + test::scaled(std::chrono::seconds(3)));
  for (auto& t : refused) t.wait(t.sent + db::kPoolWait + test::scaled(std::chrono::seconds(5)));
  for (auto& t : bounded) t.wait(t.sent + db::kServerSilenceLimit + test::scaled(std::chrono::seconds(5)));
  while (Clock::now() - stall_began < std::chrono::seconds(60)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stopped.resume();
  lock.abort();
  losing.reset();

  ASSERT_TRUE(status_in) << "app_status still waiting while the workers are held";
  EXPECT_EQ(status.out.value["database"], "down") << status.out.value.dump();
  const std::set<std::string> stalled_words = {words("common.db_unavailable"), words("common.db_busy")};
  for (auto& t : refused) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.took) << "still waiting past the pool's wait";
    EXPECT_EQ(t.out.error, words("common.db_busy"));
  }
  std::string took_text;
  for (auto& t : bounded) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.took) << "still waiting past the silence limit";
    took_text += fmt::format(" {} {} ms", t.name, ms(*t.took));
    EXPECT_FALSE(t.out.ok);
    // The sale was cut before its commit: not in doubt, but either is honest.
    std::set<std::string> expected = stalled_words;
    if (t.name == "customer_save") expected = {words("common.commit_in_doubt_repeat")};
    if (t.name == "pos_search") expected = {words("common.search_superseded")};
    if (t.name == "pos_checkout") expected.insert(words("common.commit_in_doubt_repeat"));
    EXPECT_TRUE(expected.contains(t.out.error)) << t.out.error;
  }
  std::printf("# stalled 60 s: app_status %lld ms;%s\n", ms(*status.took), took_text.c_str());

  // Once the server runs: the sale once or not at all, then once with its
  // repeat; the write in doubt recorded once, its repeat recording nothing.
  EXPECT_TRUE(test::wait_until("the program answers again", [] { return test::call("cash_status").ok; }));
  auto sales_with_key = [&] {
    return admin().id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org);
  };
  EXPECT_LE(sales_with_key(), 1);
  auto sale = test::call("pos_checkout", cash_sale(shop.rice, sale_key));
  EXPECT_TRUE(sale.ok) << sale.error;
  EXPECT_EQ(sales_with_key(), 1);
  EXPECT_TRUE(test::wait_until("the write in doubt committed",
                               [&] { return audited(shop.org, "customer.saved") == customers_before + 1; }));
  auto again = test::call("customer_save", customer);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(audited(shop.org, "customer.saved"), customers_before + 1);
}

// The program stops while a cancel request waits for a stopped server: the
// connection it was for is not reused, and the pool ends within its bound
// and a short grace, leaving no process of its own behind.
TEST(StalledServer, AProgramStoppedWithACancelPendingStopsWithinItsBound) {
  TestCluster::shared();
  const DbConfig db = TestCluster::shared().db();
  const auto bound = test::scaled(std::chrono::milliseconds(1'500));
  auto pool = db::Pool::create(db::db_client_config(db, db.user, db.password, db.database), 1, db::kPoolWait, bound);
  auto conn = std::make_optional(pool->acquire());
  const std::size_t children_before = children_now();
  ServerStopped stopped;
  conn->cancel_statement();
  EXPECT_EQ(children_now(), children_before + 1) << "the request goes out from a process of its own";
  const auto began = Clock::now();
  conn.reset();
  EXPECT_EQ(pool->open_count(), 0u) << "a connection whose cancel may still come was kept";
  pool.reset();
  const auto took = Clock::now() - began;
  EXPECT_LT(took, bound + test::scaled(std::chrono::seconds(3))) << ms(took) << " ms";
  EXPECT_EQ(children_now(), children_before) << "a cancel request outlived the pool";
  stopped.resume();
}

// Two fields of one screen may ask the same command at once (the till's
// customer list refreshed as the payment opens while a customer is typed):
// only a newer search of the same field ends an older one.
TEST(SearchTurns, OnlyANewerSearchOfTheSameFieldEndsTheOlder) {
  owners_shop();
  struct Case {
    json first_turn, second_turn;
    bool first_superseded;
  };
  const Case cases[] = {
      {"cartCustomer", "cartCustomer", true},
      {"cartCustomer", "payCustomer", false},
      {"cartCustomer", nullptr, false},
      {nullptr, nullptr, false},
  };
  auto waiting = [] {
    return admin().id("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                      "AND query LIKE '%pos.customers%'");
  };
  auto ask = [](const json& turn) {
    json args = {{"q", "Sol"}};
    if (!turn.is_null()) args["turn"] = turn;
    return test::send_command("pos_customers", args);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_turn.dump() + " then " + c.second_turn.dump());
    auto locker = TestCluster::shared().admin();
    pqxx::work lock(*locker);
    lock.exec("LOCK TABLE pos.customers IN ACCESS EXCLUSIVE MODE");
    auto first = ask(c.first_turn);
    ASSERT_TRUE(test::wait_until("the first search waiting", [&] { return waiting() == 1; }));
    const auto second_sent = Clock::now();
    auto second = ask(c.second_turn);
    if (c.first_superseded) {
      // Cancelled on the server, not ended by the lock's own limit (5 s).
      ASSERT_EQ(first.wait_for(test::scaled(std::chrono::seconds(10))), std::future_status::ready);
      EXPECT_LT(Clock::now() - second_sent, std::chrono::seconds(4));
      EXPECT_EQ(first.get().error, words("common.search_superseded"));
      ASSERT_TRUE(test::wait_until("the second search waiting", [&] { return waiting() == 1; }));
    } else {
      ASSERT_TRUE(test::wait_until("both searches waiting", [&] { return waiting() == 2; }));
    }
    lock.abort();
    if (!c.first_superseded) {
      auto out = first.get();
      EXPECT_TRUE(out.ok && !out.value.empty()) << out.error;
    }
    auto out = second.get();
    EXPECT_TRUE(out.ok && !out.value.empty()) << out.error;
  }
}

// A link that dies under a connection (a cable, a router, a machine that lost
// power) is noticed by the connection itself within seconds: the socket
// probes an idle link and gives up on data nobody acknowledges.
TEST(DeadLink, PooledConnectionsNoticeADeadLinkInSeconds) {
  TestCluster::shared();
  auto conn = db::db_conn(*TestCluster::shared().state()->pool(), db::RequestContext::anonymous());
  ASSERT_TRUE(conn) << conn.error().full_text();
  const int fd = PQsocket(conn->get().raw());
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE), every = option(IPPROTO_TCP, TCP_KEEPINTVL),
            probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_LE(idle + every * probes, 20) << "idle " << idle << " s, then " << probes << " probes every " << every << " s";
  const int unacknowledged_ms = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_GT(unacknowledged_ms, 0);
  EXPECT_LE(unacknowledged_ms, 20'000);
}

// ---- the checked transaction ---------------------------------------------------------

namespace {

// Requests sent on one connection, from libpq's own trace: each ends with a
// Sync (extended protocol) or is one Query.
class Requests {
 public:
  explicit Requests(db::Connection& conn) : raw_(conn.raw()), file_(open_memstream(&text_, &size_)) {
    PQtrace(raw_, file_);
    PQsetTraceFlags(raw_, PQTRACE_SUPPRESS_TIMESTAMPS);
  }
  ~Requests() {
    stop();
    std::free(text_);
  }
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;
  int count() {
    stop();
    int n = 0;
    std::istringstream lines(std::string(text_ ? text_ : "", size_));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("F\t") &&
          (line.find("\tSync") != std::string::npos || line.find("\tQuery\t") != std::string::npos))
        ++n;
    return n;
  }

 private:
  void stop() {
    if (!file_) return;
    PQuntrace(raw_);
    std::fclose(file_);
    file_ = nullptr;
  }
  PGconn* raw_;
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

db::RequestContext member_context(const test::LoadShop& shop) {
  return db::RequestContext{shop.org, shop.user, false, test::member_roles_of(shop.user, shop.org)};
}

void set_membership(const test::LoadShop& shop, bool active) {
  admin().exec("UPDATE core.org_memberships SET is_active = $1 WHERE user_id = $2", active, shop.user);
}

}  // namespace

// The member check rides on the transaction's BEGIN: BEGIN with the check,
// the statement, COMMIT; a member paused meanwhile gets no transaction.
TEST(CheckedWork, TheMemberCheckRidesOnBeginAndRefusesAPausedMember) {
  auto shop = owners_shop();
  auto& pool = *TestCluster::shared().state()->pool();
  { ASSERT_TRUE(db::db_conn(pool, member_context(shop))); }  // the variables are set on it
  {
    auto conn = db::db_conn(pool, member_context(shop), db::MemberCheck::WithBegin);
    ASSERT_TRUE(conn) << conn.error().full_text();
    EXPECT_TRUE(conn->get().member_check_pending);
    Requests requests(conn->get());
    db::CheckedWork tx(conn->get());
    EXPECT_TRUE(tx.admitted());
    tx.exec("SELECT 1");
    tx.commit();
    EXPECT_EQ(requests.count(), 3);
  }
  set_membership(shop, false);
  {
    auto conn = db::db_conn(pool, member_context(shop), db::MemberCheck::WithBegin);
    ASSERT_TRUE(conn) << "nothing is sent before the BEGIN";
    db::CheckedWork tx(conn->get());
    EXPECT_FALSE(tx.admitted());
  }
  EXPECT_FALSE(db::db_conn(pool, member_context(shop)));
  take_db_trouble();
  set_membership(shop, true);
}

// A command's checked transaction that the server breaks as a serialization
// failure runs again from its BEGIN and commits only the second run; for a
// paused member the body never runs and the session ends.
TEST(CheckedWork, ABrokenRunIsRunAgainAndAPausedMemberRunsNothing) {
  auto shop = owners_shop();
  static std::atomic<int> runs{0};
  static std::int64_t customer = 0;
  customer = shop.person;
  runs = 0;
  commands::CommandTable table;
  table.add(
      {.name = "note_customer", .guard = commands::Guard::login(), .write = commands::Write::none()}, {},
      +[](commands::CallContext& call) -> Result<json> {
        return call.in_transaction([](pqxx::transaction_base& tx) -> Result<json> {
          int run = ++runs;
          tx.exec_params("UPDATE pos.customers SET notes = $1 WHERE id = $2", "pasada " + std::to_string(run),
                         customer);
          if (run == 1) tx.exec("DO $$ BEGIN RAISE EXCEPTION 'choque' USING ERRCODE = '40001'; END $$");
          return json(run);
        });
      });
  Dispatcher dispatcher(TestCluster::shared().state(), TestCluster::shared().runtime(), ShellHooks{}, table);
  auto run = [&] {
    std::promise<test::Outcome> promise;
    auto answer = promise.get_future();
    dispatcher.dispatch("note_customer", json::object(),
                        Reply{[&](json v) { promise.set_value({true, true, std::move(v), {}}); },
                              [&](std::string e) { promise.set_value({true, false, nullptr, std::move(e)}); }});
    return answer.get();
  };
  auto first = run();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, 2);
  EXPECT_EQ(admin().row("SELECT notes FROM pos.customers WHERE id = $1", shop.person)[0].as<std::string>(),
            "pasada 2");

  set_membership(shop, false);
  runs = 0;
  EXPECT_EQ(run().error, words("auth.session_expired"));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(TestCluster::shared().state()->current_session());
  set_membership(shop, true);
}

// ---- a commit whose answer is lost ------------------------------------------------------

// Each write a cashier repeats after an error, or a new record saved again,
// its first answer lost after its commit: the answer says the outcome is unknown and that repeating is
// safe; the repeat with the same key answers what was stored (a third time,
// the very same answer) and records nothing new. The books hold.
TEST(CommitInDoubt, ARepeatWithTheSameKeyRecordsOnce) {
  auto shop = owners_shop();
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  std::int64_t sale = 0, drawer = 0;
  struct Case {
    const char* command;
    const char* verb;  // the audit row the write leaves once
    std::function<json(const std::string& key)> args;
  };
  const Case cases[] = {
      {"pos_checkout", "sale.completed",
       [&](const std::string& key) {
         return json{{"input",
                      {{"lines", json::array({{{"product_id", shop.rice}, {"milli_qty", 1000}}})},
                       {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 11800}, {"payment_method_id", shop.credit}}})},
                       {"customer_id", shop.company},
                       {"ncf_type", "B01"},
                       {"attempt_key", key}}}};
       }},
      {"customer_payment", "customer.payment_received",
       [&](const std::string& key) {
         return json{{"id", shop.company}, {"amount", 5000}, {"kind", "CASH"}, {"label", "Efectivo"},
                     {"attemptKey", key}};
       }},
      {"sale_settle", "sale.settled",
       [&](const std::string& key) {
         return json{{"id", sale}, {"amount", 1000}, {"kind", "CASH"}, {"label", "Efectivo"}, {"attemptKey", key}};
       }},
      {"sale_void", "sale.voided",
       [&](const std::string& key) {
         return json{{"id", sale}, {"reason", "cliente devolvió"}, {"attemptKey", key}};
       }},
      {"cash_close", "cash.closed",
       [&](const std::string& key) {
         return json{{"id", drawer}, {"countedAmount", 50000}, {"note", nullptr}, {"attemptKey", key}};
       }},
      {"inventory_move", "inventory.in",
       [&](const std::string& key) {
         return json{{"input", {{"product_id", shop.rice}, {"kind", "IN"}, {"milli_qty", 1000}, {"note", nullptr}}},
                     {"attemptKey", key}};
       }},
      // New records, the product with its opening stock.
      {"product_save", "product.created",
       [&](const std::string& key) {
         return json{{"input",
                      {{"id", nullptr},
                       {"name", "Queso de freír añejo"},
                       {"description", nullptr},
                       {"sku", nullptr},
                       {"barcode", nullptr},
                       {"unit", "UND"},
                       {"price", 25000},
                       {"tax_rate", 18},
                       {"category_id", nullptr},
                       {"initial_stock", 7000}}},
                     {"attemptKey", key}};
       }},
      {"customer_save", "customer.saved",
       [&](const std::string& key) { return customer_without_document("Cliente sin documento", key); }},
      {"category_save", "category.saved",
       [&](const std::string& key) {
         return json{{"input", {{"id", nullptr}, {"name", "Lácteos"}, {"color", "#112233"}}}, {"attemptKey", key}};
       }},
      {"payment_method_save", "payment_method.saved",
       [&](const std::string& key) {
         return json{{"input",
                      {{"id", nullptr},
                       {"name", "Transferencia BHD"},
                       {"kind", "TRANSFER"},
                       {"requires_reference", false},
                       {"is_active", true},
                       {"sort", 0}}},
                     {"attemptKey", key}};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (std::string_view(c.command) == "cash_close")
      drawer = test::call_ok("cash_status")["open"]["id"].get<std::int64_t>();
    const std::string key = attempt_key(++n);
    const std::int64_t before = audited(shop.org, c.verb);
    test::Outcome lost;
    {
      CommitAnswersLost losing;
      lost = losing.send(c.command, c.args(key));
    }
    EXPECT_EQ(lost.error, words("common.commit_in_doubt_repeat"));
    EXPECT_EQ(audited(shop.org, c.verb), before + 1) << "the commit was made";

    auto repeat = test::call(c.command, c.args(key));
    ASSERT_TRUE(repeat.ok) << repeat.error;
    EXPECT_EQ(audited(shop.org, c.verb), before + 1) << "the repeat recorded nothing";
    EXPECT_EQ(test::call_ok(c.command, c.args(key)), repeat.value);
    if (std::string_view(c.command) == "pos_checkout") {
      sale = repeat.value["id"].get<std::int64_t>();
      EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org), 1);
      EXPECT_EQ(repeat.value["ncf"], admin().row("SELECT ncf FROM pos.sales WHERE id = $1", sale)[0].as<std::string>());
    }
  }
  EXPECT_EQ(admin().row("SELECT status FROM pos.sales WHERE id = $1", sale)[0].as<std::string>(), "VOIDED");
  EXPECT_EQ(admin().row("SELECT count(DISTINCT p.id) || ' ' || coalesce(sum(s.quantity), 0)::text FROM pos.products p"
                        " LEFT JOIN inv.stock s ON s.product_id = p.id WHERE p.name = 'Queso de freír añejo'")[0]
                .as<std::string>(),
            "1 7.000");
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);

  // Without a key nothing can tell a repeat from a new sale: the answer says
  // to look before repeating, never a plain "try again".
  test::Outcome keyless;
  {
    CommitAnswersLost losing;
    keyless = losing.send("pos_checkout", cash_sale(shop.rice), test::kKeyless);
  }
  EXPECT_EQ(keyless.error, words("common.commit_in_doubt"));
  EXPECT_NE(keyless.error, words("common.db_unavailable"));
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org), 2);
}

// Tills repeating one key at once, round after round for a bounded time: each
// key makes one sale, and every answer for it is that sale.
TEST(CommitInDoubt, TillsRacingWithOneKeyMakeOneSale) {
  auto shop = owners_shop();
  constexpr int kClients = 6;
  const auto until = Clock::now() + std::chrono::seconds(2);
  int rounds = 0, internal = 0;
  std::map<std::string, int> refusals;
  while (Clock::now() < until && rounds < 40) {
    const std::string key = attempt_key(1000 + rounds++);
    std::vector<std::future<test::Outcome>> answers;
    for (int c = 0; c < kClients; ++c) answers.push_back(test::send_command("pos_checkout", cash_sale(shop.rice, key)));
    std::set<std::int64_t> sales;
    for (auto& a : answers) {
      auto out = a.get();
      if (out.ok) sales.insert(out.value["id"].get<std::int64_t>());
      else internal += is_internal(out), ++refusals[out.error];
    }
    EXPECT_EQ(sales.size(), 1u) << key;
  }
  for (const auto& [what, times] : refusals) std::printf("  refused %d x %s\n", times, what.c_str());
  EXPECT_EQ(internal, 0);
  EXPECT_TRUE(refusals.empty());
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org), rounds);
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);
}

// ---- a repeat answered honestly ------------------------------------------------------

namespace {

// "#00012", as the sale's own texts write it.
std::string sale_number(const json& number) {
  char text[32];
  std::snprintf(text, sizeof text, "#%05lld", static_cast<long long>(number.get<std::int64_t>()));
  return text;
}

// Every line the program logs while it lives: the tests read what it wrote.
struct LogFile {
  fs::path file = fs::temp_directory_path() / ("kv-claves-" + std::to_string(::getpid()) + ".log");
  LogFile() { log::install(file); }
  ~LogFile() {
    log::uninstall();
    fs::remove(file);
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.find("[ERROR]") != std::string::npos) out.push_back(line);
    return out;
  }
};

}  // namespace

// Each keyed write once, then its key again as a till might send it: the
// same request answers the stored answer; another figure or another record
// is refused in words that say what was recorded; another user or another
// business is refused without the answer; a malformed key or one of another
// command is refused in words. None of those records anything, answers the
// internal error or logs an error.
TEST(KeyedWrites, ARepeatIsAnsweredHonestly) {
  auto shop = owners_shop();
  LogFile log_file;
  const auto owner = test::role_permissions("owner");
  const auto sign_back = [&] {
    test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = owner,
                   .member_roles = test::member_roles_of(shop.user, shop.org)});
  };
  // The owner of the other business.
  const std::int64_t stranger = admin().write([&](pqxx::work& tx) {
    auto id = test::insert_user(tx, {.email = "dueno@otra-carga.do", .name = "Dueño Otra"});
    test::insert_membership(tx, {.org = shop.other_org, .user = id, .role = "owner"});
    return id;
  });
  const std::int64_t stranger_store = admin().id("SELECT id FROM core.stores WHERE organization_id = $1", shop.other_org);
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  const std::int64_t drawer = test::call_ok("cash_status")["open"]["id"].get<std::int64_t>();
  // Owed by the company, for its payment on account and a settlement.
  const json credit_sale = test::call_ok(
      "pos_checkout",
      {{"input",
        {{"lines", json::array({{{"product_id", shop.rice}, {"milli_qty", 2000}}})},
         {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 23600}, {"payment_method_id", shop.credit}}})},
         {"customer_id", shop.company},
         {"ncf_type", "B01"}}}});
  const std::int64_t credit = credit_sale["id"].get<std::int64_t>();
  std::int64_t cash = 0;  // the keyed sale, voided further on

  // One write: its arguments with a key (`other`: another figure, or
  // another record), the audit row it leaves once, and what its refusal
  // says was recorded, from the first answer.
  struct Case {
    const char* command;
    const char* verb;
    std::function<json(const std::string& key, int variant)> args;  // 0 first, 1 another figure, 2 another record
    std::function<std::string(const json& first)> recorded;
  };
  const Case cases[] = {
      {"pos_checkout", "sale.completed",
       [&](const std::string& key, int variant) {
         return json{{"input",
                      {{"lines", json::array({{{"product_id", variant == 2 ? shop.soda : shop.rice}, {"milli_qty", 1000}}})},
                       {"payments", json::array({{{"kind", "CASH"}, {"amount", 11800},
                                                  {"tendered", variant == 1 ? 30000 : 20000},
                                                  {"payment_method_id", shop.cash}}})},
                       {"attempt_key", key}}}};
       },
       [](const json& sale) {
         return "Esta venta ya quedó registrada como " + sale_number(sale["number"]) +
                ": recibidos RD$ 200.00, devuelta RD$ 82.00";
       }},
      {"customer_payment", "customer.payment_received",
       [&](const std::string& key, int variant) {
         return json{{"id", variant == 2 ? shop.person : shop.company}, {"amount", variant == 1 ? 6000 : 5000},
                     {"kind", "CASH"}, {"label", "Efectivo"}, {"attemptKey", key}};
       },
       [](const json&) { return std::string("Este pago a cuenta ya quedó registrado: RD$ 50.00 aplicados a 1 venta(s)"); }},
      {"sale_settle", "sale.settled",
       [&](const std::string& key, int variant) {
         return json{{"id", variant == 2 ? cash : credit}, {"amount", variant == 1 ? 2000 : 1000}, {"kind", "CASH"},
                     {"label", "Efectivo"}, {"attemptKey", key}};
       },
       [&](const json&) {
         return "Este abono ya quedó registrado: RD$ 10.00 a la venta " + sale_number(credit_sale["number"]);
       }},
      {"sale_void", "sale.voided",
       [&](const std::string& key, int variant) {
         return json{{"id", variant == 2 ? credit : cash},
                     {"reason", variant == 1 ? "se equivocó de producto" : "cliente devolvió"},
                     {"attemptKey", key}};
       },
       [&](const json&) {
         return "Esta anulación ya quedó registrada: venta " +
                sale_number(admin().row("SELECT number FROM pos.sales WHERE id = $1", cash)[0].as<std::int64_t>()) +
                " anulada, devueltos RD$ 118.00 en efectivo";
       }},
      {"cash_close", "cash.closed",
       [&](const std::string& key, int variant) {
         return json{{"id", variant == 2 ? drawer + 1000 : drawer}, {"countedAmount", variant == 1 ? 60000 : 50000},
                     {"note", nullptr}, {"attemptKey", key}};
       },
       [](const json& summary) {
         const auto expected = summary["expected"].get<std::int64_t>();
         return "Este cierre de caja ya quedó registrado: contados RD$ 500.00, esperados " + format_money(expected) +
                ", diferencia " + format_money(50000 - expected);
       }},
  };
  const std::string malformed[] = {
      "",
      "7b0c4f3e2a1d4c5e9f00000000000099",        // no dashes
      "{7b0c4f3e-2a1d-4c5e-9f00-000000000099}",  // braces
      "7b0c4f3e-2a1d-4c5e-9f00-00000000009g",    // not hex
      "7b0c4f3e-2a1d-4c5e-9f00-0000000099",      // too short
      "7b0c4f3e-2a1d-4c5e-9f00-00000000000099",  // too long
  };
  int n = 500;
  std::string previous_key;  // the key of the case before: another command's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string key = attempt_key(++n);
    const json first = test::call_ok(c.command, c.args(key, 0));
    if (std::string_view(c.command) == "pos_checkout") cash = first["id"].get<std::int64_t>();
    const std::int64_t recorded = audited(shop.org, c.verb);
    // Refused with what was recorded, when, and that this one was not saved.
    const auto when = admin().row(
        "SELECT to_char(created_at AT TIME ZONE 'America/Santo_Domingo', 'DD/MM/YYYY'), "
        "to_char(created_at AT TIME ZONE 'America/Santo_Domingo', 'HH24:MI') "
        "FROM pos.write_attempts WHERE attempt_key = $1::uuid", key);
    const std::string words_recorded = i18n::t_with(
        "es", "common.attempt_not_saved",
        {{"recorded", i18n::t_with("es", "common.attempt_words_at",
                                   {{"words", c.recorded(first)},
                                    {"day", when[0].as<std::string>()},
                                    {"at", when[1].as<std::string>()}})}});

    struct Repeat {
      const char* what;
      std::function<void()> as;  // who sends it
      json args;
      std::string answer;        // empty: the stored answer
    };
    const Repeat repeats[] = {
        {"the same request", sign_back, c.args(key, 0), ""},
        {"another figure", sign_back, c.args(key, 1), words_recorded},
        {"another record", sign_back, c.args(key, 2), words_recorded},
        {"another user",
         [&] {
           test::sign_in({.user = shop.manager, .org = shop.org, .store = shop.store, .permissions = owner,
                          .member_roles = test::member_roles_of(shop.manager, shop.org)});
         },
         c.args(key, 0), words("validation.attempt_key_foreign")},
        {"another business",
         [&] {
           test::sign_in({.user = stranger, .org = shop.other_org, .store = stranger_store, .permissions = owner,
                          .member_roles = test::member_roles_of(stranger, shop.other_org)});
         },
         c.args(key, 0), words("validation.attempt_key_foreign")},
        {"the key of another command", sign_back, c.args(previous_key.empty() ? key : previous_key, 0),
         previous_key.empty() ? "" : words("validation.attempt_key_other_command")},
    };
    for (const auto& r : repeats) {
      SCOPED_TRACE(r.what);
      r.as();
      auto out = test::call(c.command, r.args);
      if (r.answer.empty()) {
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.value, first);
      } else {
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, r.answer);
      }
      EXPECT_EQ(audited(shop.org, c.verb), recorded) << "nothing new recorded";
    }
    sign_back();
    for (const auto& bad : malformed) {
      SCOPED_TRACE("malformed key " + bad);
      auto out = test::call(c.command, c.args(bad, 0));
      EXPECT_EQ(out.error, words("validation.attempt_key"));
    }
    EXPECT_EQ(audited(shop.org, c.verb), recorded);
    previous_key = key;
  }
  EXPECT_EQ(admin().row("SELECT status FROM pos.sales WHERE id = $1", credit)[0].as<std::string>(), "COMPLETED");
  EXPECT_EQ(admin().id("SELECT count(*) FROM audit.events WHERE verb = 'sale.completed' AND organization_id = $1",
                       shop.other_org),
            0);
  auto errors = log_file.errors();
  EXPECT_TRUE(errors.empty()) << joined(errors);
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);
}

// Answered keys older than the days they are kept go when the program
// starts (and once a day after); the recent ones stay and still answer.
TEST(KeyedWrites, OldKeysAreRemovedAndRecentOnesKept) {
  auto shop = owners_shop();
  const std::string old_key = attempt_key(901), recent_key = attempt_key(902);
  const json old_sale = test::call_ok("pos_checkout", cash_sale(shop.rice, old_key));
  const json recent_sale = test::call_ok("pos_checkout", cash_sale(shop.rice, recent_key));
  admin().exec("UPDATE pos.write_attempts SET created_at = now() - interval '8 days' WHERE attempt_key = $1::uuid",
              old_key);
  admin().exec("UPDATE pos.write_attempts SET created_at = now() - interval '6 days' WHERE attempt_key = $1::uuid",
              recent_key);

  forget_old_attempts_daily(TestCluster::shared().state(), TestCluster::shared().runtime());

  const char* kept = "SELECT count(*) FROM pos.write_attempts WHERE attempt_key = $1::uuid";
  EXPECT_EQ(admin().id(kept, old_key), 0);
  EXPECT_EQ(admin().id(kept, recent_key), 1);
  EXPECT_EQ(test::call_ok("pos_checkout", cash_sale(shop.rice, recent_key)), recent_sale);
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org), 2);
}

// ---- every write once per key ------------------------------------------------------------

namespace {

// How many rows every table holds, every business's: a write that records
// anything adds a row somewhere (its record, its movement, its audit event,
// its key).
std::map<std::string, std::int64_t> row_counts() {
  std::map<std::string, std::int64_t> out;
  for (const auto& row : admin().exec(
           "SELECT format('%I.%I', n.nspname, c.relname),\n"
           "       (xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I', n.nspname, "
           "c.relname),\n"
           "                                            false, true, '')))[1]::text::bigint\n"
           "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
           "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')"))
    out[row[0].as<std::string>()] = row[1].as<std::int64_t>();
  return out;
}

// What every table holds, by a digest of its rows: a write that changes a
// row changes its table's.
std::map<std::string, std::string> table_fingerprints() {
  std::map<std::string, std::string> out;
  pqxx::nontransaction tx(admin().connection());
  for (const auto& row :
       tx.exec("SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
               "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')")) {
    const std::string table = tx.quote_name(row[0].as<std::string>()) + "." + tx.quote_name(row[1].as<std::string>());
    out[table] = tx.exec1("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM " + table + " t")[0]
                     .as<std::string>();
  }
  return out;
}

// Every audit row refused while it lives, as by a fault of the database.
struct AuditRefused {
  AuditRefused() {
    admin().exec("CREATE FUNCTION audit.refuse_for_test() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "RAISE EXCEPTION 'audit refused'; END $$");
    admin().exec("CREATE TRIGGER refuse_for_test BEFORE INSERT ON audit.events FOR EACH ROW EXECUTE FUNCTION "
                 "audit.refuse_for_test()");
  }
  ~AuditRefused() {
    admin().exec("DROP TRIGGER refuse_for_test ON audit.events");
    admin().exec("DROP FUNCTION audit.refuse_for_test()");
  }
  AuditRefused(const AuditRefused&) = delete;
  AuditRefused& operator=(const AuditRefused&) = delete;
};

template <class V>
std::string changed_tables(const std::map<std::string, V>& before, const std::map<std::string, V>& after) {
  std::string out;
  for (const auto& [table, n] : after)
    if (auto was = before.find(table); was == before.end() || was->second != n)
      out += table + " " + fmt::format("{}", was == before.end() ? V{} : was->second) + "→" + fmt::format("{}", n) + "; ";
  return out;
}

std::int64_t keys_of(std::string_view command) {
  return admin().id("SELECT count(*) FROM pos.write_attempts WHERE command = $1", std::string(command));
}

// A sample's arguments without any key, and with `key` where its row reads it.
json with_key(json args, const commands::RowInfo& row, const std::optional<std::string>& key) {
  const std::string pointer = row.write.keyed_spec().key;
  json::json_pointer at(pointer);
  if (args.contains(at)) args.at(at.parent_pointer()).erase(at.back());
  if (key) args[at] = *key;
  return args;
}

}  // namespace

// Each keyed write that carries a secret (a password), sent again under its
// key: the same secret answers the stored answer; another secret is another
// request, refused in words that say what was recorded and that this change
// was not made, and the password that works stays the first. The secret is
// kept nowhere: the key's row holds a digest under the business's own key.
TEST(KeyedWrites, ASecretTakesPartInTheRequestWithoutBeingKept) {
  auto shop = owners_shop();
  const std::string first_password = "clave-primera-1", other_password = "clave-segunda-2";
  admin().exec("UPDATE core.users SET password_hash = $1 WHERE id = $2", test::password_hash_of(first_password),
               shop.user);
  const std::int64_t cashier = admin().id(
      "SELECT id FROM core.roles WHERE key = 'cashier' AND scope = 'org' AND organization_id IS NULL");
  auto new_member = [&](const std::string& password) {
    return json{{"membership_id", nullptr}, {"name", "Carla Caja"}, {"email", "carla@carga.do"},
                {"password", password}, {"title", nullptr}, {"default_store_id", nullptr},
                {"is_active", true}, {"roles", {cashier}}};
  };
  struct Case {
    const char* command;
    const char* what;  // how the refusal names what was recorded
    std::function<json(const std::string& key, int variant)> args;  // 0 first, then other secrets
    int variants;
    const char* password_of;  // whose stored hash must stay the first one's
  };
  const Case cases[] = {
      {"profile_password", "Cambio de contraseña",
       [&](const std::string& key, int variant) {
         return json{{"current", variant == 2 ? other_password : first_password},
                     {"new", variant == 0 ? other_password : "clave-tercera-3"},
                     {"attemptKey", key}};
       },
       3, "SELECT password_hash FROM core.users WHERE id = $1"},
      {"user_save", "Usuario «Carla Caja»",
       [&](const std::string& key, int variant) {
         return json{{"input", new_member(variant == 0 ? first_password : other_password)}, {"attemptKey", key}};
       },
       2, "SELECT password_hash FROM core.users WHERE email = 'carla@carga.do' AND $1 > 0"},
  };
  int n = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string key = attempt_key(++n);
    const json first = test::call_ok(c.command, c.args(key, 0));
    const auto recorded = table_fingerprints();
    const std::string hash = admin().row(c.password_of, shop.user)[0].as<std::string>();

    EXPECT_EQ(test::call_ok(c.command, c.args(key, 0)), first) << "the same secret is the same request";
    for (int variant = 1; variant < c.variants; ++variant) {
      SCOPED_TRACE(variant);
      const auto refused = test::call(c.command, c.args(key, variant));
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.kind, "recorded");
      EXPECT_TRUE(refused.error.starts_with(std::string(c.what) + ": ya quedó registrado un cambio el "))
          << refused.error;
      EXPECT_TRUE(refused.error.ends_with(". Lo que acabas de enviar no se guardó: ese cambio no se hizo."))
          << refused.error;
      EXPECT_EQ(changed_tables(recorded, table_fingerprints()), "") << "nothing changed";
      EXPECT_EQ(admin().row(c.password_of, shop.user)[0].as<std::string>(), hash);
    }
    const std::string kept = admin().row(
        "SELECT coalesce(facts::text, '') || encode(request_digest, 'escape') FROM pos.write_attempts "
        "WHERE attempt_key = $1::uuid", key)[0].as<std::string>();
    EXPECT_EQ(kept.find(first_password), std::string::npos) << kept;
    EXPECT_EQ(kept.find(other_password), std::string::npos) << kept;
  }
  EXPECT_TRUE(verify_password(other_password,
                              admin().row("SELECT password_hash FROM core.users WHERE id = $1", shop.user)[0]
                                  .as<std::string>()));
  EXPECT_TRUE(verify_password(first_password,
                                    admin().row("SELECT password_hash FROM core.users WHERE email = 'carla@carga.do'")[0]
                                        .as<std::string>()));
  EXPECT_EQ(admin().id("SELECT count(*) FROM core.business_keys WHERE organization_id = $1 "
                       "AND octet_length(request_key) = 32", shop.org),
            1);
}

// Every row of the table that writes a record of the business is keyed, and
// each, as a person sends it: the first time records; the same request
// under the same key records nothing more and answers as the first did; a
// request that differs under it is refused, kind "recorded"; without a key
// each call is a new thing and no key is kept. The rows that are not keyed
// record nothing (but those that set the session or the business's own
// values, or make the business).
TEST(KeyedWrites, EveryWritingRowRecordsOncePerKey) {
  TestCluster::shared().reset_data();
  auto rows = test::build_tenant("Caoba", "caoba");
  test::sign_in_owner(rows);
  const auto samples = test::command_samples(rows);
  auto sample_of = [&](const std::string& command, int nth = 0) -> json {
    for (const auto& s : samples)
      if (s.command == command && nth-- == 0) return s.args;
    ADD_FAILURE() << command << " has no sample";
    return json::object();
  };
  // What each keyed row is sent: its sample, or a new record that a later
  // row edits or deletes (the tenant's own are in use by its sales).
  std::map<std::string, json> answers;
  auto args_of = [&](const std::string& name) -> json {
    auto created = [&](const char* save) { return answers.count(save) ? answers[save] : json(nullptr); };
    if (name == "category_save" || name == "customer_save") {
      json args = sample_of(name);
      args["input"]["id"] = nullptr;
      return args;
    }
    if (name == "product_save" || name == "ncf_save" || name == "user_save") return sample_of(name, 1);
    if (name == "user_toggle") return {{"membershipId", created("user_save")}};
    if (name == "profile_password") return {{"current", "clave-de-prueba"}, {"new", "otra-clave-larga"}};
    if (name == "category_delete") return {{"id", created("category_save")}};
    if (name == "customer_delete") return {{"id", created("customer_save")}};
    if (name == "product_delete") return {{"id", created("product_save")}};
    if (name == "ncf_delete") return {{"id", created("ncf_save")}};
    return sample_of(name);
  };
  // The order the business's day allows: the drawer closed before another
  // opens, figures before the count is applied, deletes last.
  const std::vector<std::string> order = {
      "cash_close",          "cash_open",       "category_save",    "count_save",       "count_apply",
      "count_create",        "customer_save",   "customer_payment", "inventory_move",   "ncf_save",
      "payment_method_save", "pos_checkout",    "product_save",     "sale_settle",      "sale_void",
      "store_save",          "user_save",       "user_toggle",      "profile_password", "profile_update",
      "settings_save",       "ncf_delete",      "category_delete",  "customer_delete",  "product_delete"};
  // Written, but not keyed: they make the business or set the session's
  // own values, which a repeat sets again.
  const std::set<std::string> sets_values = {"app_setup_business", "auth_login", "auth_logout", "app_set_locale"};
  std::set<std::string> keyed;
  for (const auto& row : commands::command_table().rows())
    if (row.write.is_keyed()) keyed.insert(row.name);
  EXPECT_EQ(keyed, std::set<std::string>(order.begin(), order.end())) << "a keyed row the walk does not know";

  int n = 700;
  std::set<std::string> refused_keyless;
  for (const std::string& name : order) {
    SCOPED_TRACE(name);
    const commands::RowInfo* row = nullptr;
    const auto all = commands::command_table().rows();
    for (const auto& r : all)
      if (r.name == name) row = &r;
    ASSERT_NE(row, nullptr);
    const std::string key = attempt_key(++n);
    const json args = with_key(args_of(name), *row, key);
    // Without a key and its audit row refused: the write is one transaction
    // all the same, and its refusal leaves every table as it was.
    {
      const auto untouched = table_fingerprints();
      test::Outcome out;
      {
        AuditRefused refusing;
        out = test::call(name, with_key(args, *row, std::nullopt), test::kKeyless);
      }
      if (!out.ok) {
        refused_keyless.insert(name);
        EXPECT_EQ(changed_tables(untouched, table_fingerprints()), "") << "a refused keyless write left: " << out.error;
      }
    }
    const auto before = row_counts();
    const auto first = test::call(name, args);
    ASSERT_TRUE(first.ok) << first.error;
    answers[name] = first.value;
    const auto recorded = row_counts();
    EXPECT_NE(changed_tables(before, recorded), "");
    const auto again = test::call(name, args);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(changed_tables(recorded, row_counts()), "") << "the repeat recorded";
    // Another request under the key: an argument the row does not read is
    // part of the request all the same.
    json other = args;
    other["differs"] = true;
    const auto refused = test::call(name, other);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.kind, "recorded") << refused.error;
    EXPECT_EQ(changed_tables(recorded, row_counts()), "") << "the differing repeat recorded";
    // No key: a new thing each time, and no key is kept.
    const std::int64_t keys = keys_of(name);
    (void)test::call(name, with_key(args, *row, std::nullopt), test::kKeyless);
    EXPECT_EQ(keys_of(name), keys);
  }
  for (const char* audited_second : {"settings_save", "profile_password", "store_save", "cash_close", "user_toggle"})
    EXPECT_TRUE(refused_keyless.count(audited_second)) << audited_second << " wrote without its audit row";
  // Without a key, each create is a new thing: twice, two.
  const struct {
    const char* command;
    json args;
    const char* records;
  } keyless[] = {
      {"product_save", sample_of("product_save", 1), "SELECT count(*) FROM pos.products"},
      {"count_create", sample_of("count_create"), "SELECT count(*) FROM inv.counts"},
      {"inventory_move", sample_of("inventory_move"), "SELECT count(*) FROM inv.movements"},
  };
  for (const auto& c : keyless) {
    SCOPED_TRACE(c.command);
    const std::int64_t before = admin().id(c.records);
    test::call_ok(c.command, c.args, test::kKeyless);
    test::call_ok(c.command, c.args, test::kKeyless);
    EXPECT_EQ(admin().id(c.records), before + 2);
  }
  test::sign_in_owner(rows);
  for (const auto& row : commands::command_table().rows()) {
    if (row.write.is_keyed() || sets_values.count(row.name) || test::changes_the_session(row.name)) continue;
    SCOPED_TRACE(row.name);
    const auto before = row_counts();
    (void)test::call(row.name, sample_of(row.name));
    EXPECT_EQ(changed_tables(before, row_counts()), "") << "a row that is not keyed recorded";
  }
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);
}

// A till that lost its sale's answer repeats the checkout after the sale was
// voided: the answer says voided, and so does the key's status, with the
// words and the hour, to whoever of the business asks (the next person
// signed in on that machine); a key unknown, or asked by another business,
// is not recorded.
TEST(KeyedWrites, ARepeatAnswersTheRecordAsItStands) {
  auto shop = owners_shop();
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  const std::string key = attempt_key(801);
  const json sold = test::call_ok("pos_checkout", cash_sale(shop.rice, key));
  EXPECT_EQ(sold["status"], "COMPLETED");
  test::call_ok("sale_void", {{"id", sold["id"]}, {"reason", "cliente devolvió"}});
  const json again = test::call_ok("pos_checkout", cash_sale(shop.rice, key));
  EXPECT_EQ(again["id"], sold["id"]);
  EXPECT_EQ(again["status"], "VOIDED");
  EXPECT_EQ(admin().id("SELECT count(*) FROM pos.sales WHERE organization_id = $1", shop.org), 1);

  const json status = test::call_ok("attempt_status", {{"attemptKey", key}});
  EXPECT_EQ(status["recorded"], true);
  EXPECT_EQ(status["command"], "pos_checkout");
  EXPECT_EQ(status["answer"]["status"], "VOIDED");
  const std::string at = status["at"].get<std::string>();
  EXPECT_EQ(at.size(), 5u);
  EXPECT_EQ(status["when"].get<std::string>().substr(11), at);
  EXPECT_NE(status["words"].get<std::string>().find(at), std::string::npos) << status["words"];
  EXPECT_NE(status["words"].get<std::string>().find(sale_number(sold["number"])), std::string::npos) << status["words"];

  EXPECT_EQ(test::call_ok("attempt_status", {{"attemptKey", attempt_key(802)}}), json({{"recorded", false}}));
  test::sign_in({.user = shop.manager,
                 .org = shop.org,
                 .store = shop.store,
                 .permissions = test::role_permissions("cashier"),
                 .member_roles = test::member_roles_of(shop.manager, shop.org)});
  const json told = test::call_ok("attempt_status", {{"attemptKey", key}});
  EXPECT_EQ(told["recorded"], true) << told;
  EXPECT_EQ(told["answer"]["id"], sold["id"]);
  EXPECT_EQ(told["words"], status["words"]);
  const std::int64_t stranger = admin().write([&](pqxx::work& tx) {
    auto id = test::insert_user(tx, {.email = "dueno@otra-estado.do", .name = "Dueño Otra"});
    test::insert_membership(tx, {.org = shop.other_org, .user = id, .role = "owner"});
    return id;
  });
  test::sign_in({.user = stranger,
                 .org = shop.other_org,
                 .store = admin().id("SELECT id FROM core.stores WHERE organization_id = $1", shop.other_org),
                 .permissions = test::role_permissions("owner"),
                 .member_roles = test::member_roles_of(stranger, shop.other_org)});
  EXPECT_EQ(test::call_ok("attempt_status", {{"attemptKey", key}}), json({{"recorded", false}}));
  EXPECT_EQ(test::call("attempt_status", {{"attemptKey", "no-es-clave"}}).error, words("validation.attempt_key"));
}

// What was already done is refused in words that say when, by whom or what
// is allowed, kind "done": never the bare or the internal error.
TEST(KeyedWrites, WhatWasDoneIsSaidInWords) {
  auto shop = owners_shop();
  test::call_ok("cash_open", {{"openingAmount", 50000}});
  const std::int64_t drawer = test::call_ok("cash_status")["open"]["id"].get<std::int64_t>();
  const json credit = test::call_ok(
      "pos_checkout",
      {{"input",
        {{"lines", json::array({{{"product_id", shop.rice}, {"milli_qty", 1000}}})},
         {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 11800}, {"payment_method_id", shop.credit}}})},
         {"customer_id", shop.company}}}});
  const json cash = test::call_ok("pos_checkout", cash_sale(shop.rice));
  test::call_ok("sale_void", {{"id", cash["id"]}, {"reason", "cliente devolvió"}});
  const std::int64_t count = test::call_ok("count_create").get<std::int64_t>();
  const std::int64_t line = test::call_ok("count_get", {{"id", count}})["items"][0]["id"].get<std::int64_t>();
  test::call_ok("count_apply", {{"id", count}});
  test::call_ok("cash_close", {{"id", drawer}, {"countedAmount", 50000}});
  const std::string owner_name =
      admin().row("SELECT name FROM core.users WHERE id = $1", shop.user)[0].as<std::string>();

  struct Case {
    const char* what;
    const char* command;
    json args;
    std::vector<std::string> says;  // pieces of the words
  };
  const Case cases[] = {
      {"a count applied, again", "count_apply", {{"id", count}}, {"ya se aplicó", owner_name}},
      {"figures for an applied count",
       "count_save",
       {{"id", count}, {"counted", json::array({json::array({line, 1000})})}},
       {"ya se aplicó", owner_name}},
      {"a closed drawer", "cash_close", {{"id", drawer}, {"countedAmount", 50000}}, {"ya se cerró", "RD$ 500.00"}},
      {"a voided sale, again",
       "sale_void",
       {{"id", cash["id"]}, {"reason", "otra vez"}},
       {"ya fue anulada", sale_number(cash["number"]), owner_name}},
      {"a payment on a voided sale",
       "sale_settle",
       {{"id", cash["id"]}, {"amount", 100}, {"kind", "CASH"}, {"label", "Efectivo"}},
       {"ya fue anulada"}},
      {"a payment above what is due",
       "sale_settle",
       {{"id", credit["id"]}, {"amount", 20000}, {"kind", "CASH"}, {"label", "Efectivo"}},
       {"RD$ 118.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = test::call(c.command, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, "done") << out.error;
    EXPECT_FALSE(is_internal(out)) << out.error;
    for (const auto& piece : c.says) EXPECT_NE(out.error.find(piece), std::string::npos) << out.error;
  }
  test::call_ok("sale_settle", {{"id", credit["id"]}, {"amount", 11800}, {"kind", "CASH"}, {"label", "Efectivo"}});
  const auto paid =
      test::call("sale_settle", {{"id", credit["id"]}, {"amount", 100}, {"kind", "CASH"}, {"label", "Efectivo"}});
  EXPECT_EQ(paid.kind, "done");
  EXPECT_EQ(paid.error, words("sales.error_settle_paid"));
}

// ---- a backup cut short ----------------------------------------------------------------

// The dump's own backend ended while it waits for a table: the answer says
// the backup failed, in words, and no backup file is left.
TEST(BackupCutShort, AnswersThatTheBackupFailed) {
  owners_shop();
  const fs::path backups = TestCluster::shared().state()->paths().backups;
  auto backup_files = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(backups)) n += e.path().extension() == ".backup";
    return n;
  };
  const fs::path chosen = fs::temp_directory_path() / ("kv-cortado-" + std::to_string(::getpid()) + ".backup");
  for (json path : {json(nullptr), json(chosen.string())}) {
    SCOPED_TRACE(path.dump());
    const int files_before = backup_files();
    test::AdminDb blocker;
    pqxx::work held(blocker.connection());
    held.exec("LOCK TABLE pos.products IN ACCESS EXCLUSIVE MODE");
    auto answer = test::send_command("backup_now", {{"path", path}});
    std::int64_t pid = 0;
    EXPECT_TRUE(test::wait_until("the dump to wait for its lock", [&] {
      auto rows = admin().exec("SELECT pid FROM pg_stat_activity WHERE application_name = 'pg_dump' "
                               "AND wait_event_type = 'Lock'");
      if (rows.empty()) return false;
      pid = rows[0][0].as<std::int64_t>();
      return true;
    }));
    if (pid != 0) admin().exec("SELECT pg_terminate_backend($1)", pid);
    held.abort();
    auto out = answer.get();
    EXPECT_EQ(out.error, words("settings.backup_failed"));
    EXPECT_EQ(backup_files(), files_before);
    EXPECT_FALSE(fs::exists(chosen));
  }
}

// With the server's postmaster stopped (its backends running), a backup asked
// for gives up within the bound of a new connection, in words, and leaves no
// file in the backups folder, finished or not. (A chosen file's pending copy
// is made only from a finished dump: the cut-short test above covers it.)
TEST(BackupCutShort, GivesUpOnAServerThatTakesNoConnection) {
  owners_shop();
  const fs::path backups = TestCluster::shared().state()->paths().backups;
  auto files_there = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backups)) names.insert(e.path().filename().string());
    return names;
  };
  const auto bound = test::scaled(std::chrono::seconds(db::kConnectTimeoutSeconds + 5));
  const auto before = files_there();
  // The session's check goes on a connection the pool holds already.
  test::call_ok("cash_status");
  ServerStopped stopped(false);
  const auto start = Clock::now();
  auto answer = test::send_command("backup_now", {{"path", nullptr}});
  const bool answered = answer.wait_for(bound) == std::future_status::ready;
  const auto took = Clock::now() - start;
  stopped.resume();
  ASSERT_TRUE(answered) << "backup_now still waiting after " << bound.count() << " ms";
  EXPECT_EQ(answer.get().error, words("settings.backup_failed"));
  EXPECT_GE(took, std::chrono::seconds(db::kConnectTimeoutSeconds - 1)) << "given up before the connection's bound";
  EXPECT_EQ(files_there(), before);
}

// ---- deleted while in use ----------------------------------------------------------------

// Clients using a customer or a category while someone deletes it, round after
// round for a bounded time, the delete sent first in odd rounds and amid the
// uses in even ones: a use goes first and the delete is refused as in use, or
// the delete goes first and each use is told, by the thing's name, that it no
// longer exists. Never the internal error, and never a row left pointing at
// nothing (the foreign keys would set it to null).
TEST(DeletedWhileInUse, UsesAndDeletesRacingAreAnsweredInWords) {
  struct Case {
    const char* what;  // also the names' first word
    const char* create;  // a command of an input with just `name`
    const char* remove;
    const char* in_use;  // the delete's refusal
    std::function<std::string(const std::string& name)> gone;
    std::function<std::pair<const char*, json>(std::int64_t id, const std::string& name, int n)> use;
    const char* orphans;  // rows of the business that lost what they named
  };
  test::LoadShop shop;
  const Case cases[] = {
      {"cliente", "customer_save", "customer_delete", "customers.customer_in_use",
       [](const std::string& name) { return i18n::t_with("es", "sales.error_customer_gone", {{"customer", name}}); },
       [&](std::int64_t customer, const std::string&, int) {
         return std::pair{"pos_checkout",
                          json{{"input",
                                {{"lines", json::array({{{"product_id", shop.soda}, {"milli_qty", 1000}}})},
                                 {"payments", json::array({{{"kind", "CREDIT"}, {"amount", 11800},
                                                            {"payment_method_id", shop.credit}}})},
                                 {"customer_id", customer}}}}};
       },
       "SELECT count(*) FROM pos.sales WHERE organization_id = $1 AND customer_id IS NULL"},
      {"categoría", "category_save", "category_delete", "catalog.category_in_use",
       [](const std::string& name) { return i18n::t_with("es", "catalog.category_gone", {{"category", name}}); },
       [](std::int64_t category, const std::string& name, int n) {
         return std::pair{"product_save", json{{"input",
                                                {{"name", name + " producto " + std::to_string(n)},
                                                 {"price", 5000},
                                                 {"category_id", category}}}}};
       },
       "SELECT count(*) FROM pos.products WHERE organization_id = $1 AND category_id IS NULL\n"
       "   AND name LIKE 'categoría %'"},
  };
  constexpr int kClients = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shop = owners_shop();
    test::call_ok("cash_open", {{"openingAmount", 0}});
    const auto until = Clock::now() + std::chrono::seconds(3);
    int rounds = 0, internal = 0, deleted = 0, used = 0, told_gone = 0;
    std::map<std::string, int> unexpected;
    while (Clock::now() < until && rounds < 40) {
      const std::string name = std::string(c.what) + " " + std::to_string(++rounds);
      const auto id = test::call_ok(c.create, {{"input", {{"name", name}}}}).get<std::int64_t>();
      std::vector<std::future<test::Outcome>> uses;
      std::future<test::Outcome> deleting;
      auto send_use = [&](int n) {
        auto [command, args] = c.use(id, name, n);
        uses.push_back(test::send_command(command, std::move(args)));
      };
      if (rounds % 2 == 1) deleting = test::send_command(c.remove, {{"id", id}});
      for (int n = 0; n < kClients; ++n) send_use(n);
      if (rounds % 2 == 0) deleting = test::send_command(c.remove, {{"id", id}});
      for (int n = kClients; n < 2 * kClients; ++n) send_use(n);
      auto removal = deleting.get();
      if (removal.ok) ++deleted;
      else if (removal.error != words(c.in_use)) internal += is_internal(removal), ++unexpected[removal.error];
      for (auto& u : uses) {
        auto out = u.get();
        if (out.ok) ++used;
        else if (out.error == c.gone(name)) ++told_gone;
        else internal += is_internal(out), ++unexpected[out.error];
      }
    }
    std::printf("%s race: %d rounds, %d deletes, %d uses, %d told it is gone\n", c.what, rounds, deleted, used,
                told_gone);
    for (const auto& [what, times] : unexpected) std::printf("  unexpected %d x %s\n", times, what.c_str());
    EXPECT_EQ(internal, 0);
    EXPECT_TRUE(unexpected.empty());
    EXPECT_GT(deleted, 0);
    EXPECT_GT(told_gone, 0);
    EXPECT_EQ(admin().id(c.orphans, shop.org), 0);
    auto broken = test::invariant_violations();
    EXPECT_TRUE(broken.empty()) << joined(broken);
  }
}
