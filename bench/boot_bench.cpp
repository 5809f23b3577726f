// Start-up as a person sees it: the window program started as a process, on a
// virtual screen of its own, timed from the moment it is started to the moment
// its page shows the sign-in screen (a shop's data folder, its cluster
// stopped: the warm start) or the first-run form (a new data folder: the
// first start). The floors, measured in the same rounds:
//   - `pg_ctl start` of a bare cluster, with the program's server options
//     and its server named as the program names it;
//   - the window alone: the same program on the same shop with its server
//     already running, so that nothing is left to wait for but the window;
//   - initdb of a bare cluster, for the first start.
// The program should reach the sign-in screen within 1.3× the slower of the
// window alone and `pg_ctl start`, and have its database ready (its log's
// last boot phase) within 1.5× + 150 ms of `pg_ctl start`.
//
// Build:  cmake --build build -j4 --target kestrova boot_bench
// Run:    build/bench/boot_bench [rounds=5] [program=build/kestrova]
//
// The page's moments are read from the program's command trace
// (KV_SHELL_TRACE): the sign-in screen is routed right after the page's
// "auth_session" call, the first-run form right after the "ready" status.
// Each round runs every figure once, so a busy moment of the machine falls on
// all of them; medians are printed, then the program's own phase timings
// (its log lines "fase …") of the last warm start. Nothing is asserted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pg/child_process.hpp"
#include "pg/cluster.hpp"
#include "state/config.hpp"
#include "state/crypto.hpp"
#include "support/cluster.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace kv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kScreenDeadline = std::chrono::seconds(180);

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- processes -----------------------------------------------------------------------

// The bench's environment with `overrides` ("NAME=value") put in.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      auto name = o.substr(0, o.find('=') + 1);
      return entry.starts_with(name);
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with its output to `output`; `fd_as_9` (when ≥ 0) becomes its descriptor 9.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output, int fd_as_9 = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd_as_9 >= 0) posix_spawn_file_actions_adddup2(&actions, fd_as_9, 9);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool still_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Xvfb on a display it picks itself, for the whole run.
class VirtualScreen {
 public:
  explicit VirtualScreen(const fs::path& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({"Xvfb", "-displayfd", "9", "-screen", "0", "1440x900x24", "-nolisten", "tcp", "-noreset"},
                 environment_with({}), dir / "xvfb.log", fds[1]);
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    char text[16] = {};
    ssize_t n = ::poll(&ready, 1, 20000) == 1 ? ::read(fds[0], text, sizeof text - 1) : -1;
    ::close(fds[0]);
    if (n <= 0) throw std::runtime_error("Xvfb did not start (see xvfb.log)");
    int number = std::atoi(text);
    display = ":" + std::to_string(number);
    wait_until_accepting("/tmp/.X11-unix/X" + std::to_string(number));
  }
  ~VirtualScreen() { end_process(pid_); }
  std::string display;

 private:
  // The number is told once the server listens; a window started before it
  // accepts would find no screen.
  static void wait_until_accepting(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), std::min(socket_path.size() + 1, sizeof address.sun_path - 1));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool accepted = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) ::close(fd);
      if (accepted) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("Xvfb does not accept at " + socket_path);
  }

  pid_t pid_;
};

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
    // As the program starts it: the server named (-p), so pg_ctl does not
    // first run `postgres -V` to find one, a step the program does not take.
    run("pg_ctl", {"start", "-D", pgdata_.string(), "-p", (bin_ / "postgres").string(), "-o", options, "-l",
                   log_.string(), "-w", "-t", "60"});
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

// ---- the program, started as a process -------------------------------------------------

// The moment a line of the trace that starts with `prefix` is first seen.
Clock::time_point wait_for_trace(const fs::path& trace, const std::string& prefix, pid_t pid) {
  const auto deadline = Clock::now() + kScreenDeadline;
  while (Clock::now() < deadline) {
    std::ifstream in(trace, std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) return Clock::now();
    if (!still_running(pid)) throw std::runtime_error("the program ended before \"" + prefix + "\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("no \"" + prefix + "\" in " + trace.string());
}

// The boot's last phase, logged as the status turns ready.
const std::string kReadyPhase = "fase primera conexión de la aplicación";

// The moment a line holding `needle` is first seen in the log `log` past
// the byte `from` (the log is kept across starts).
Clock::time_point wait_for_log(const fs::path& log, std::uintmax_t from, const std::string& needle, pid_t pid) {
  const auto deadline = Clock::now() + kScreenDeadline;
  while (Clock::now() < deadline) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) return Clock::now();
    if (!still_running(pid)) throw std::runtime_error("the program ended before \"" + needle + "\" in its log");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("no \"" + needle + "\" in " + log.string());
}

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

std::string tail_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

class Program {
 public:
  Program(fs::path program, std::string display, fs::path work)
      : program_(std::move(program)), display_(std::move(display)), work_(std::move(work)) {}

  // From the process's start to the trace line `screen`; the program is then
  // closed. A start that found no screen (seen on this shared machine when
  // another test's X server took the same display) is tried again, on a new
  // folder again when the folder was new.
  // With `ready`, also the moment the program's log says the database is
  // ready for commands (the boot's last phase), as it comes before the screen.
  double time_to(const fs::path& data, std::uint16_t port, const std::string& screen, bool new_folder = false,
                 double* ready = nullptr) {
    for (int attempt = 1;; ++attempt) {
      try {
        return time_once(data, port, screen, ready);
      } catch (const std::exception& e) {
        if (attempt == 3 || std::string_view(e.what()).find("pantalla") == std::string_view::npos) throw;
        std::fprintf(stderr, "no screen for the program; started again\n");
        if (new_folder) fs::remove_all(data);
      }
    }
  }

  double time_once(const fs::path& data, std::uint16_t port, const std::string& screen, double* ready) {
    fs::path trace = work_ / "trace";
    fs::remove(trace);
    fs::remove(work_ / "program.log");
    const fs::path log = data / "logs" / "app.log";
    const auto log_from = size_or_zero(log);
    auto env = environment_with({"KV_DATA_DIR=" + data.string(), "KV_PG_PORT=" + std::to_string(port),
                                 "KV_SHELL_TRACE=" + trace.string(), "DISPLAY=" + display_});
    auto start = Clock::now();
    pid_t pid = spawn({program_.string()}, std::move(env), work_ / "program.log");
    try {
      if (ready) *ready = ms_between(start, wait_for_log(log, log_from, kReadyPhase, pid));
      auto shown = wait_for_trace(trace, screen, pid);
      end_process(pid);
      return ms_between(start, shown);
    } catch (const std::exception& e) {
      end_process(pid);
      throw std::runtime_error(std::string(e.what()) + "; program's output:\n" + tail_of(work_ / "program.log"));
    }
  }

  // The self-test sets up its business: the data folder then opens on the sign-in screen.
  void make_shop(const fs::path& data, std::uint16_t port) {
    auto env = environment_with({"KV_DATA_DIR=" + data.string(), "KV_PG_PORT=" + std::to_string(port)});
    pid_t pid = spawn({program_.string(), "--selfcheck"}, std::move(env), work_ / "selfcheck.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("selfcheck failed (selfcheck.log)");
  }

 private:
  fs::path program_;
  std::string display_;
  fs::path work_;
};

const std::string kSignIn = "auth_session ";
const std::string kFirstRunForm = "app_status ok {\"phase\":\"ready\"";

// The shop's server started by the program's own routine, as a running
// program leaves it; the program started next reuses it.
void start_shop_server(const fs::path& bin, const fs::path& data) {
  auto config = load_config(data / "config.json").value();
  auto started = ensure_and_start_postgres(bin, data / "pgdata", data / "logs", config.db.admin_user,
                                           config.db.admin_password, config.db.port);
  if (!started) throw std::runtime_error(started.error().full_text());
}

void print_phases(const fs::path& log) {
  std::ifstream lines(log);
  std::vector<std::string> phases;
  for (std::string line; std::getline(lines, line);)
    if (line.find("fase ") != std::string::npos) phases.push_back(line);
  for (std::size_t i = phases.size() >= 4 ? phases.size() - 4 : 0; i < phases.size(); ++i)
    std::printf("  %s\n", phases[i].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::error_code ec;
  fs::path program = argc > 2 ? fs::path(argv[2]) : fs::read_symlink("/proc/self/exe", ec).parent_path() / "../kestrova";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no program at %s (build the kestrova target)\n", program.c_str());
    return 1;
  }
  if (!crypto_init()) return 1;
  auto bin = locate_postgres(std::nullopt).value();
  test::TempDir work("kv-boot-bench");
  ::chmod(work.path().c_str(), 0711);
  VirtualScreen screen(work.path());
  Program app(fs::absolute(program), screen.display, work.path());

  // One shop for the warm starts, set up once.
  fs::path shop = work / "shop";
  std::uint16_t shop_port = test::free_port();
  app.make_shop(shop, shop_port);

  std::vector<double> warm, warm_ready, window_alone, pg_start, first, initdb_and_start;
  for (int round = 0; round < rounds; ++round) {
    fs::path floor_root = work / ("floor-" + std::to_string(round));
    fs::create_directories(floor_root);
    ::chmod(floor_root.c_str(), 0711);
    BareCluster bare(bin, floor_root, test::free_port());
    auto start = Clock::now();
    bare.initdb();
    double initdb_ms = ms_since(start);
    start = Clock::now();
    bare.start();
    pg_start.push_back(ms_since(start));
    initdb_and_start.push_back(initdb_ms + pg_start.back());
    bare.stop();

    start_shop_server(bin, shop);
    window_alone.push_back(app.time_to(shop, shop_port, kSignIn));
    // The program stopped the server it found under its lock: a warm start.
    double ready = 0;
    warm.push_back(app.time_to(shop, shop_port, kSignIn, false, &ready));
    warm_ready.push_back(ready);
    first.push_back(app.time_to(work / ("new-" + std::to_string(round)), test::free_port(), kFirstRunForm, true));

    std::printf("round %d: warm %.0f ms, its database ready at %.0f (window alone %.0f, pg_ctl start %.0f), first %.0f ms "
                "(initdb + start %.0f)\n",
                round + 1, warm.back(), warm_ready.back(), window_alone.back(), pg_start.back(), first.back(),
                initdb_and_start.back());
    std::fflush(stdout);
  }

  double warm_floor = std::max(median(window_alone), median(pg_start));
  double first_floor = std::max(median(window_alone), median(initdb_and_start));
  std::printf("\nmedians of %d rounds, ms, from the process's start\n%-40s %9s %9s %7s\n", rounds, "figure", "program",
              "floor", "ratio");
  std::printf("%-40s %9.0f %9.0f %7.2f\n", "warm start to sign-in", median(warm), warm_floor,
              median(warm) / warm_floor);
  std::printf("%-40s %9.0f %9.0f %7.2f\n", "first start to first-run form", median(first), first_floor,
              median(first) / first_floor);
  // The database's part alone, against the server's own start: within
  // 1.5x + 150 ms (one connection, the schema check and the pool's first).
  std::printf("%-40s %9.0f %9.0f %7.2f  (target <= %.0f: 1.5x + 150 ms)\n", "warm start to database ready",
              median(warm_ready), median(pg_start), median(warm_ready) / median(pg_start),
              1.5 * median(pg_start) + 150);
  std::printf("floors: window alone (server up) %.0f, pg_ctl start %.0f, initdb + pg_ctl start %.0f\n",
              median(window_alone), median(pg_start), median(initdb_and_start));

  std::printf("\nphases of the last warm start (from the program's log):\n");
  print_phases(shop / "logs" / "app.log");
  return 0;
}
