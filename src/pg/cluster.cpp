#include "pg/cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/shop_time.hpp"
#include "files/output_file.hpp"
#include "i18n/catalogues.hpp"
#include "pg/child_process.hpp"
#include "pg/silent_server.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "Kestrova::startup";

fs::path exe_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// pg_ctl is told where the server is (it no longer looks for it itself), so
// the folder must hold it too.
bool holds_programs(const fs::path& bin) {
  std::error_code ec;
  return fs::exists(bin / "pg_ctl", ec) && fs::exists(bin / "initdb", ec) && fs::exists(bin / "postgres", ec);
}

// The packaged servers, newest major version first.
std::vector<fs::path> system_bins() {
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int major = std::atoi(entry.path().filename().c_str());
    if (major > 0) found.emplace_back(major, entry.path() / "bin");
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

Result<ChildResult> run_pg_program(const fs::path& bin, const char* program, std::vector<std::string> args,
                                   std::optional<fs::path> output = std::nullopt,
                                   std::vector<std::string> extra_env = {},
                                   std::function<bool(pid_t)> give_up = {}) {
  auto account = postgres_account();
  if (!account) return std::unexpected(account.error());
  return run_child(ChildSpec{bin / program, std::move(args), std::move(extra_env), std::move(output), false, *account,
                             std::move(give_up)});
}

bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

Result<void> wait_until_port_answers(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  while (true) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(30))
      return std::unexpected(AppError::internal("PostgreSQL no respondió en " + address + " tras 30s"));
    if (port_answers(port, std::chrono::milliseconds(500))) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// pg_ctl hands paths to a shell: these characters would change its command.
Result<void> refuse_shell_characters(const fs::path& path) {
  if (path.string().find_first_of("\"`$\\") != std::string::npos)
    return std::unexpected(AppError::internal(
        "la carpeta de datos no puede contener comillas dobles, acentos graves, '$' ni '\\': " + path.string()));
  return {};
}

// Makes what initdb wrote reach the disk: the folder's entries and its parent's.
Result<void> sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::internal(std::strerror(errno) + std::string(": ") + dir.string()));
  int failed = ::fsync(fd);
  ::close(fd);
  if (failed != 0) return std::unexpected(AppError::internal(std::strerror(errno) + std::string(": ") + dir.string()));
  return {};
}

// The folder a new cluster is built in, removed unless it was placed: a
// failed first start leaves nothing half-made. It is ours alone: made here,
// under a name only this step uses.
class BuildingFolder {
 public:
  explicit BuildingFolder(fs::path path) : path_(std::move(path)) {}
  ~BuildingFolder() {
    if (placed_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) log::warn(kLog, "no se pudo quitar el clúster a medio hacer {}: {}", path_.string(), ec.message());
  }
  BuildingFolder(const BuildingFolder&) = delete;
  BuildingFolder& operator=(const BuildingFolder&) = delete;
  void placed() { placed_ = true; }

 private:
  fs::path path_;
  bool placed_ = false;
};

// Whether initdb stopped because the disk filled: its log holds the
// system's words for it, in English or in the language it runs in.
bool says_disk_full(const fs::path& initdb_log) {
  std::ifstream in(initdb_log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("No space left on device") != std::string::npos ||
         text.find(std::strerror(ENOSPC)) != std::string::npos;
}

// The words the program says a full disk with, naming the shop's folder.
AppError disk_full_at(const fs::path& folder, std::string_view lang) {
  return AppError::user(i18n::t_with(lang, "common.disk_full", {{"dir", folder.string()}}));
}

// A step of the first start that met the system's refusal: a full disk is
// told in words, anything else as it came.
AppError refused_step(const char* what, const fs::path& folder, std::string_view lang) {
  const int number = errno;
  if (number == ENOSPC || number == EDQUOT || files::no_space_left(folder)) return disk_full_at(folder, lang);
  return AppError::internal(std::string(std::strerror(number))).context(what);
}

// The cluster is made beside pgdata and renamed into place once initdb has
// synced it: a power cut during the first run leaves no half cluster that a
// later start would take for a whole one.
Result<void> create_cluster(const fs::path& bin, const fs::path& pgdata, const fs::path& logs,
                            const std::string& admin_user, const std::string& admin_password, std::string_view lang) {
  std::error_code ec;
  fs::create_directories(pgdata.parent_path(), ec);
  if (ec) return std::unexpected(AppError::internal(ec.message()));
  const fs::path building = fs::path(pgdata.string() + ".nuevo");
  for (const auto& leftover : {pgdata, building}) {
    if (!fs::exists(leftover, ec)) continue;
    fs::remove_all(leftover, ec);
    if (ec) return std::unexpected(AppError::internal(ec.message()).context("limpiando pgdata incompleto"));
  }
  auto account = postgres_account();
  if (!account) return std::unexpected(account.error());
  const fs::path shop = pgdata.parent_path();
  // initdb may not create pgdata itself under a folder it cannot write.
  if (::mkdir(building.c_str(), 0700) != 0) return std::unexpected(refused_step("creando pgdata", shop, lang));
  BuildingFolder half_made(building);
  hand_over(building, *account);

  PrivateFile pwfile(logs / "initdb.pw", admin_password, *account);
  if (!pwfile.ok()) {
    if (files::no_space_left(logs)) return std::unexpected(disk_full_at(shop, lang));
    return std::unexpected(AppError::internal(pwfile.error()));
  }
  fs::path initdb_log = logs / "initdb.log";
  {
    int fd = ::open(initdb_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(refused_step("creando logs/initdb.log", shop, lang));
    ::close(fd);
  }
  // Without --no-sync: initdb flushes every file it wrote before it ends.
  auto ran = run_pg_program(bin, "initdb",
                            {"-D", building.string(), "-U", admin_user, "--pwfile", pwfile.path().string(),
                             "--auth-local=scram-sha-256", "--auth-host=scram-sha-256", "-E", "UTF8",
                             "--locale-provider=icu", "--icu-locale=es-DO", "--locale=C"},
                            initdb_log);
  if (!ran) return std::unexpected(std::move(ran.error()).context("ejecutando initdb"));
  if (ran->exit_code != 0) {
    if (says_disk_full(initdb_log)) return std::unexpected(disk_full_at(shop, lang));
    return std::unexpected(
        AppError::internal("initdb terminó con " + exit_status_text(ran->exit_code) + "; ver logs/initdb.log"));
  }
  fs::rename(building, pgdata, ec);
  if (ec) return std::unexpected(AppError::internal(ec.message()).context("colocando el clúster nuevo"));
  half_made.placed();
  if (auto synced = sync_directory(pgdata.parent_path()); !synced)
    return std::unexpected(std::move(synced.error()).context("guardando el clúster nuevo"));
  return {};
}

// The PID written in pgdata/postmaster.pid, if the file is there and readable.
std::optional<pid_t> lock_file_pid(const fs::path& pgdata) {
  std::FILE* f = std::fopen((pgdata / "postmaster.pid").c_str(), "re");
  if (!f) return std::nullopt;
  long pid = 0;
  bool read = std::fscanf(f, "%ld", &pid) == 1;
  std::fclose(f);
  if (!read || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A live process is our server only if it works in our data folder (the
// server makes pgdata its working folder). A folder we may not look at
// belongs to another account's process, so not to our server.
bool is_server_of(pid_t pid, const fs::path& pgdata) {
  std::error_code ec;
  auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return false;
  return fs::equivalent(cwd, pgdata, ec) && !ec;
}

// Whether some live process works in pgdata: a server that is writing its
// lock file right now has not yet written its PID there.
bool any_server_of(const fs::path& pgdata) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (is_server_of(static_cast<pid_t>(std::stol(name)), pgdata)) return true;
  }
  return false;
}

// After a power cut the PID in postmaster.pid may belong to some other live
// process, or the file may be empty or cut short; the server then refuses to
// start. A file that names no live server of pgdata is removed. A file whose
// PID is gone is left to the server, which replaces it itself.
void remove_stale_lock_file(const fs::path& pgdata) {
  const fs::path lock_file = pgdata / "postmaster.pid";
  std::error_code ec;
  if (!fs::exists(lock_file, ec)) return;
  std::string why;
  if (auto pid = lock_file_pid(pgdata)) {
    if (::kill(*pid, 0) != 0 || is_server_of(*pid, pgdata)) return;
    why = "el PID " + std::to_string(*pid) + " no es el servidor";
  } else {
    if (any_server_of(pgdata)) return;
    why = "vacío o dañado";
  }
  fs::remove(lock_file, ec);
  if (ec)
    log::warn(kLog, "no se pudo quitar postmaster.pid obsoleto: {}", ec.message());
  else
    log::info(kLog, "postmaster.pid obsoleto ({}); se elimina", why);
}

// Whether the loopback port is free for the server: a bind succeeds (with
// SO_REUSEADDR, as the server binds, so a closing connection does not count).
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return !taken;
}

AppError port_in_use(std::uint16_t port, const fs::path& pgdata, std::string_view lang) {
  return AppError::user(i18n::t_with(lang, "setup.port_in_use",
                                     {{"port", std::to_string(port)},
                                      {"config", (pgdata.parent_path() / "config.json").string()}}));
}

// The server of pgdata still alive but silent (recovering after a crash).
bool own_server_alive(const fs::path& pgdata) {
  auto pid = lock_file_pid(pgdata);
  return pid && ::kill(*pid, 0) == 0 && is_server_of(*pid, pgdata);
}

}  // namespace

Result<fs::path> locate_postgres(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> roots;
  if (const char* env = std::getenv("KV_PG_DIR")) roots.emplace_back(env);
  if (resource_dir) roots.push_back(*resource_dir / "pg");
  if (auto exe = exe_dir(); !exe.empty()) {
    roots.push_back(exe / "pg");
    roots.push_back(exe / "resources" / "pg");
    roots.push_back(exe / ".." / ".." / ".." / "resources" / "pg");
  }
  for (const auto& root : roots)
    if (holds_programs(root / "bin")) return root / "bin";
  for (const auto& bin : system_bins())
    if (holds_programs(bin)) return bin;
  return std::unexpected(AppError::internal("no se encontraron los binarios de PostgreSQL (pg/bin/pg_ctl)"));
}

std::optional<std::string> postgres_version(const fs::path& bin) {
  auto ran = run_child(ChildSpec{bin / "postgres", {"--version"}, {}, std::nullopt, true, std::nullopt, {}});
  if (!ran) return std::nullopt;
  std::string text = ran->captured;
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

Result<bool> pg_cluster_exists(const fs::path& pgdata) {
  struct stat st {};
  if (::lstat((pgdata / "PG_VERSION").c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(AppError::internal(std::string(std::strerror(errno)) + ": " + (pgdata / "PG_VERSION").string())
                             .context("comprobando el clúster"));
}

bool server_answers(std::uint16_t port) { return port_answers(port, std::chrono::milliseconds(500)); }

bool pg_is_running(const fs::path& bin, const fs::path& pgdata) {
  auto ran = run_pg_program(bin, "pg_ctl", {"status", "-D", pgdata.string()});
  return ran && ran->exit_code == 0;
}

Result<ClusterStart> ensure_and_start_postgres(const fs::path& bin, const fs::path& pgdata, const fs::path& logs,
                                               const std::string& admin_user, const std::string& admin_password,
                                               std::uint16_t port, std::string_view lang) {
  for (const auto& path : {pgdata, logs})
    if (auto refused = refuse_shell_characters(path); !refused) return std::unexpected(refused.error());
  ClusterStart result;
  auto exists = pg_cluster_exists(pgdata);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto created = create_cluster(bin, pgdata, logs, admin_user, admin_password, lang); !created)
      return std::unexpected(created.error());
    result.created = true;
  }
  // Running means answering on the port; a lock file alone proves nothing.
  const bool answers = port_answers(port, std::chrono::milliseconds(500));
  if (answers && pg_is_running(bin, pgdata)) {
    log::info(kLog, "PostgreSQL ya estaba corriendo; se reutiliza");
    return result;
  }
  if (own_server_alive(pgdata)) {
    log::info(kLog, "PostgreSQL está arrancando; se espera a que responda");
    if (auto ready = wait_until_port_answers(port); !ready) return std::unexpected(ready.error());
    return result;
  }
  // Someone else listens there (another data folder's server, any program).
  if (answers || !port_free(port)) {
    log::error(kLog, "el puerto {} está en uso por otro programa", port);
    return std::unexpected(port_in_use(port, pgdata, lang));
  }
  remove_stale_lock_file(pgdata);
  log::info(kLog, "PostgreSQL no responde en el puerto {}; se arranca", port);
  auto account = postgres_account();
  if (!account) return std::unexpected(account.error());
  fs::path server_log = logs / "postgres.log";
  {
    // pg_ctl opens the log as the server's account: it must be able to append.
    int fd = ::open(server_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    hand_over(server_log, *account);
  }
  std::string options = "-p " + std::to_string(port) +
                        " -h 127.0.0.1 -c timezone=" KV_SHOP_TIME_ZONE " -c log_timezone=" KV_SHOP_TIME_ZONE " "
                        "-c shared_buffers=128MB -c max_connections=40 -c unix_socket_directories=''";
  // With -p, pg_ctl starts the server it is given instead of first running
  // `postgres -V` to find one of its own version: a whole extra process
  // (0.1–0.3 s on a busy machine) for the same folder's programs.
  auto ran = run_pg_program(bin, "pg_ctl",
                            {"start", "-D", pgdata.string(), "-p", (bin / "postgres").string(), "-o", options, "-l",
                             server_log.string(), "-w", "-t", "60"});
  if (!ran) return std::unexpected(std::move(ran.error()).context("ejecutando pg_ctl start"));
  // With -w, pg_ctl has waited until the server accepts connections.
  if (ran->exit_code != 0) {
    // The port may have been taken between the check and the server's bind.
    if (!port_free(port))
      return std::unexpected(port_in_use(port, pgdata, lang));
    return std::unexpected(child_failure("pg_ctl start", *ran, "; ver logs/postgres.log"));
  }
  result.started = true;
  return result;
}

void stop_postgres(AppState& state) {
  if (!state.pg_started_here.load()) return;
  auto lock = state.lock_pg_bin();
  const auto& bin = state.pg_bin_locked();
  if (!bin) return;
  auto ran = run_pg_program(*bin, "pg_ctl",
                            {"stop", "-D", state.paths().pgdata.string(), "-m", "fast", "-w", "-t", "30"});
  if (ran && ran->exit_code == 0) {
    log::info(kLog, "PostgreSQL detenido");
    state.pg_started_here.store(false);
    return;
  }
  AppError error = ran ? child_failure("pg_ctl stop", *ran) : std::move(ran.error()).context("ejecutando pg_ctl stop");
  log::warn(kLog, "no se pudo detener PostgreSQL: {}", error.full_text());
}

Result<void> run_pg_dump(const fs::path& bin, const DbConfig& db, const fs::path& output) {
  auto account = postgres_account();
  if (!account) return std::unexpected(account.error());
  // The password reaches pg_dump through a private password file, never the
  // environment or the command line.
  fs::path passfile = output.parent_path() / (".pgpass-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto escape = [](const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  PrivateFile pgpass(passfile,
                     escape(db.host) + ":" + std::to_string(db.port) + ":*:" + escape(db.admin_user) + ":" +
                         escape(db.admin_password) + "\n",
                     *account);
  if (!pgpass.ok()) return std::unexpected(AppError::internal(pgpass.error()).context("ejecutando pg_dump"));
  if (*account) {
    // The dump is written by the server's account into our folder.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    hand_over(output, *account);
  }
  // A server that took the connection and never answers it (its postmaster
  // stopped) is given up as the pool gives it up, and so is one that stops
  // answering a dump under way: a backup never waits as long as the stall.
  // The businesses' keys stay out of every backup, as config.json's secrets do.
  auto ran = run_pg_program(bin, "pg_dump",
                            {"-h", db.host, "-p", std::to_string(db.port), "-U", db.admin_user, "-d", db.database, "-F",
                             "c", "-f", output.string(), "--no-password", "--exclude-table-data=core.business_keys"},
                            std::nullopt,
                            {"PGPASSFILE=" + passfile.string(),
                             "PGCONNECT_TIMEOUT=" + std::to_string(db::kConnectTimeoutSeconds)},
                            gives_up_on_silent_server(db::kServerSilenceLimit));
  if (!ran) return std::unexpected(std::move(ran.error()).context("ejecutando pg_dump"));
  if (ran->given_up)
    return std::unexpected(AppError::internal(fmt::format("el servidor no respondió en {} ms: pg_dump detenido",
                                                          db::kServerSilenceLimit.count())));
  if (ran->exit_code != 0) return std::unexpected(child_failure("pg_dump", *ran));
  return {};
}

}  // namespace kv
