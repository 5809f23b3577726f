// Start-up of the embedded database: the program's first boot (a new data
// folder: initdb, start, schema) beside initdb + `pg_ctl start` of a bare
// cluster, and its warm boot (the cluster exists) beside `pg_ctl start` of
// that bare cluster; both sides with the same options and accounts.
//
// Build:  cmake --build build -j4 --target boot_bench
// Run:    build/bench/boot_bench [rounds=5]
//
// Each round boots both sides in turn, so a busy moment of the machine falls
// on both; medians are printed, then the program's own phase timings (its log
// lines "fase …") of the last round. Nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "pg/child_process.hpp"
#include "pg/cluster.hpp"
#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "state/app_state.hpp"
#include "state/crypto.hpp"
#include "state/runtime.hpp"
#include "support/cluster.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the floor: the server's own programs ------------------------------------------

class BareCluster {
 public:
  BareCluster(const fs::path& bin, const fs::path& root, std::uint16_t port)
      : bin_(bin), pgdata_(root / "pgdata"), log_(root / "postgres.log"), port_(port) {
    account_ = postgres_account().value();
    hand_over(root, account_);
  }

  void initdb() {
    ::mkdir(pgdata_.c_str(), 0700);
    hand_over(pgdata_, account_);
    PrivateFile pw(pgdata_.parent_path() / "pw", "floor-password", account_);
    run("initdb", {"-D", pgdata_.string(), "-U", "kvfloor", "--pwfile", pw.path().string(),
                   "--auth-local=scram-sha-256", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale-provider=icu",
                   "--icu-locale=es-DO", "--locale=C"});
  }

  void start() {
    {
      std::ofstream touch(log_, std::ios::app);
    }
    hand_over(log_, account_);
    std::string options = "-p " + std::to_string(port_) +
                          " -h 127.0.0.1 -c timezone=America/Santo_Domingo -c log_timezone=America/Santo_Domingo "
                          "-c shared_buffers=128MB -c max_connections=40 -c unix_socket_directories=''";
    run("pg_ctl", {"start", "-D", pgdata_.string(), "-o", options, "-l", log_.string(), "-w", "-t", "60"});
  }

  void stop() { run("pg_ctl", {"stop", "-D", pgdata_.string(), "-m", "fast", "-w", "-t", "60"}); }

 private:
  void run(const char* program, std::vector<std::string> args) {
    auto ran = run_child(ChildSpec{bin_ / program, std::move(args), {}, log_.parent_path() / "floor.log", false,
                                   account_});
    if (!ran || ran->exit_code != 0) throw std::runtime_error(std::string(program) + " failed");
  }

  fs::path bin_, pgdata_, log_;
  std::uint16_t port_;
  std::optional<RunAs> account_;
};

// ---- the program's boot --------------------------------------------------------------

struct AppBoot {
  fs::path root;
  std::uint16_t port;

  double boot_and_stop() {
    auto paths = AppPaths::under(root);
    lay_out_data_dir(root);
    auto config = load_config(paths.config_file).value();
    config.db.port = port;
    if (!save_config(config, paths.config_file)) throw std::runtime_error("config");
    auto state = std::make_shared<AppState>(paths, config);
    Runtime runtime;
    auto start = Clock::now();
    auto booted = boot_sequence(*state, runtime, std::nullopt);
    double took = ms_since(start);
    state->set_pool(nullptr);
    stop_postgres(*state);
    if (!booted) throw std::runtime_error(booted.error().full_text());
    return took;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!crypto_init()) return 1;
  auto bin = locate_postgres(std::nullopt).value();
  test::TempDir work("kv-boot-bench");
  ::chmod(work.path().c_str(), 0711);
  log::install(work / "app.log");

  std::vector<double> app_first, app_warm, floor_initdb, floor_first_start, floor_warm;
  for (int round = 0; round < rounds; ++round) {
    fs::path floor_root = work / ("floor-" + std::to_string(round));
    fs::path app_root = work / ("app-" + std::to_string(round));
    fs::create_directories(floor_root);
    ::chmod(floor_root.c_str(), 0711);
    BareCluster bare(bin, floor_root, test::free_port());
    auto start = Clock::now();
    bare.initdb();
    floor_initdb.push_back(ms_since(start));
    start = Clock::now();
    bare.start();
    floor_first_start.push_back(ms_since(start));
    bare.stop();

    AppBoot app{app_root, test::free_port()};
    app_first.push_back(app.boot_and_stop());

    start = Clock::now();
    bare.start();
    floor_warm.push_back(ms_since(start));
    bare.stop();
    app_warm.push_back(app.boot_and_stop());
    std::printf("round %d: first %.0f ms (initdb %.0f + start %.0f), warm %.0f ms (pg_ctl start %.0f)\n", round + 1,
                app_first.back(), floor_initdb.back(), floor_first_start.back(), app_warm.back(), floor_warm.back());
    std::fflush(stdout);
  }
  std::vector<double> floor_first;
  for (std::size_t i = 0; i < floor_initdb.size(); ++i) floor_first.push_back(floor_initdb[i] + floor_first_start[i]);
  std::printf("\nmedians of %d rounds, ms\n%-34s %10s %10s %8s\n", rounds, "figure", "app", "floor", "ratio");
  std::printf("%-34s %10.0f %10.0f %8.2f\n", "first boot (initdb + start)", median(app_first), median(floor_first),
              median(app_first) / median(floor_first));
  std::printf("%-34s %10.0f %10.0f %8.2f\n", "warm boot (pg_ctl start)", median(app_warm), median(floor_warm),
              median(app_warm) / median(floor_warm));

  log::uninstall();
  std::printf("\nphases of the last round (from the program's log):\n");
  std::ifstream lines(work / "app.log");
  std::vector<std::string> phases;
  for (std::string line; std::getline(lines, line);)
    if (line.find("fase ") != std::string::npos) phases.push_back(line);
  for (std::size_t i = phases.size() >= 12 ? phases.size() - 12 : 0; i < phases.size(); ++i)
    std::printf("  %s\n", phases[i].c_str());
  return 0;
}
