// Crashes in the middle of a load. The program (a child process running the
// load through the real dispatcher on a kept data folder) is killed with
// SIGKILL; then, separately, the database server is killed under it. Each
// time the program is started again on the same folder: it must come up
// ready, every sale it acknowledged must be there whole, no sale may be
// half-written, and the counters must agree with the sales.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "support/cluster.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"
#include "support/load.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

using namespace kv;
using test::joined;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::int64_t> read_ids(const fs::path& file) {
  std::vector<std::int64_t> ids;
  std::ifstream in(file);
  std::int64_t id = 0;
  while (in >> id) ids.push_back(id);
  return ids;
}

const char* work_dir() { return std::getenv("KV_CRASH_WORK"); }

// ---- the children ---------------------------------------------------------------

void save_shop(const fs::path& file, const test::LoadShop& s) {
  std::ofstream out(file);
  out << s.org << ' ' << s.store << ' ' << s.user << ' ' << s.rice << ' ' << s.soda << ' ' << s.delivery << ' '
      << s.cheese << ' ' << s.cash << ' ' << s.card << ' ' << s.credit << ' ' << s.company << ' ' << s.person << ' '
      << s.other_org << '\n';
}

test::LoadShop load_shop(const fs::path& file) {
  test::LoadShop s;
  std::ifstream in(file);
  in >> s.org >> s.store >> s.user >> s.rice >> s.soda >> s.delivery >> s.cheese >> s.cash >> s.card >> s.credit >>
      s.company >> s.person >> s.other_org;
  return s;
}

// Sells until killed (or done), writing each acknowledged sale to a file as
// soon as its answer arrives.
void load_role(const fs::path& work) {
  test::LoadShop shop;
  if (!fs::exists(work / "shop")) {
    test::TestCluster::shared().reset_data();
    shop = test::build_load_shop();
    save_shop(work / "shop", shop);
  } else {
    shop = load_shop(work / "shop");
    test::sign_in_load_user(shop);
  }
  std::FILE* acked = std::fopen((work / "acked").c_str(), "a");
  ASSERT_NE(acked, nullptr);
  test::LoadPlan plan{.checkouts = 4000, .clients = 16, .drawer_and_count = false};
  plan.acknowledged = [acked](std::int64_t id) {
    std::fprintf(acked, "%lld\n", static_cast<long long>(id));
    std::fflush(acked);
  };
  auto figures = test::run_load(shop, plan);
  std::fclose(acked);
  figures.print(stdout, "load (not killed)");
}

// Boots the folder again and checks what the crash left.
void verify_role(const fs::path& work) {
  auto& cluster = test::TestCluster::shared();  // boots: throws unless ready
  EXPECT_TRUE(cluster.state()->status().ready);
  auto acked = read_ids(work / "acked");
  test::AdminDb db;
  std::set<std::int64_t> stored;
  for (const auto& row : db.exec("SELECT id FROM pos.sales")) stored.insert(row[0].as<std::int64_t>());
  int missing = 0;
  for (auto id : acked)
    if (!stored.count(id)) ++missing;
  std::printf("restart: %zu sales acknowledged, %zu stored, %d acknowledged but missing\n", acked.size(),
              stored.size(), missing);
  EXPECT_EQ(missing, 0);
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);

  // And it sells again.
  auto shop = load_shop(work / "shop");
  test::sign_in_load_user(shop);
  test::LoadPlan plan{.checkouts = 48, .clients = 4, .drawer_and_count = false};
  auto figures = test::run_load(shop, plan);
  EXPECT_EQ(figures.sales, plan.checkouts);
  broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << joined(broken);
}

// ---- the parent -----------------------------------------------------------------

pid_t spawn(const std::string& role, const fs::path& work) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("KV_CRASH_ROLE=" + role);
  env_text.push_back("KV_CRASH_WORK=" + work.string());
  env_text.push_back("KV_TEST_DATA_DIR=" + (work / "cluster").string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CrashChild.Role";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid;
}

std::size_t lines_in(const fs::path& file) { return read_ids(file).size(); }

// Waits, within a bound, until `count` sales are acknowledged; false if the
// child ended first or the bound passed.
bool wait_for_acks(pid_t child, const fs::path& work, std::size_t count) {
  auto until = Clock::now() + test::scaled(std::chrono::minutes(5));
  while (Clock::now() < until) {
    if (lines_in(work / "acked") >= count) return true;
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int wait_exit(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t postmaster_of(const fs::path& work) {
  std::ifstream in(work / "cluster" / "datos" / "pgdata" / "postmaster.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

TEST(CrashChild, Role) {
  const char* role = std::getenv("KV_CRASH_ROLE");
  if (!role || !work_dir()) GTEST_SKIP() << "started by the crash test only";
  if (std::string(role) == "load") load_role(work_dir());
  if (std::string(role) == "verify") verify_role(work_dir());
}

TEST(Crash, ProgramKilledThenServerKilledMidLoad) {
  if (std::getenv("KV_CRASH_ROLE")) GTEST_SKIP();
  test::TempDir work("kv-crash");
  fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // The program killed in the middle of the load.
  pid_t program = spawn("load", work.path());
  ASSERT_TRUE(wait_for_acks(program, work.path(), 150)) << "the load never got going";
  kill(program, SIGKILL);
  wait_exit(program);
  std::printf("program killed after %zu acknowledged sales\n", lines_in(work.path() / "acked"));
  ASSERT_EQ(wait_exit(spawn("verify", work.path())), 0) << "restart after the program was killed";

  // The server killed under a running load; then the program killed too and
  // started again.
  std::size_t before = lines_in(work.path() / "acked");
  program = spawn("load", work.path());
  ASSERT_TRUE(wait_for_acks(program, work.path(), before + 150)) << "the second load never got going";
  pid_t server = postmaster_of(work.path());
  ASSERT_GT(server, 0);
  kill(server, SIGKILL);
  std::printf("server killed after %zu acknowledged sales\n", lines_in(work.path() / "acked"));
  // The program is killed in turn only once the server is really gone.
  ASSERT_TRUE(test::wait_until("the killed server to be gone", [&] { return kill(server, 0) != 0; }));
  kill(program, SIGKILL);
  wait_exit(program);
  ASSERT_EQ(wait_exit(spawn("verify", work.path())), 0) << "restart after the server was killed";
}
