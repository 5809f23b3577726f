// The data folder's files after a start: private to the program's account,
// the log kept from child processes, no password left from a killed dump,
// nothing of ours inherited by a child.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "pg/child_process.hpp"
#include "startup/data_dir.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using kv::test::TempDir;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The descriptor this process holds on `file`, or -1.
int descriptor_of(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == file) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

}  // namespace

TEST(DataFiles, FoldersAndLogArePrivateAndTheLogIsClosedInChildren) {
  TempDir dir;
  auto data = dir / "datos";
  fs::create_directories(data / "logs");
  kv::test::write_text(data / "logs" / "app.log", "de una versión anterior\n");
  ::chmod((data / "logs" / "app.log").c_str(), 0644);
  ::chmod((data / "logs").c_str(), 0755);

  lay_out_data_dir(data);
  ASSERT_TRUE(log::install(data / "logs" / "app.log"));
  log::info("Kestrova", "prueba");
  const unsigned folder_mode = running_as_root() ? 0711 : 0700;
  for (const char* sub : {"", "logs", "backups"}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(mode_of(data / sub), folder_mode);
  }
  EXPECT_EQ(mode_of(data / "logs" / "app.log"), 0600u);
  int fd = descriptor_of(data / "logs" / "app.log");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  log::uninstall();
}

TEST(DataFiles, PasswordFilesOfDeadDumpsGoAtTheNextStart) {
  TempDir dir;
  auto backups = dir / "backups";
  fs::create_directories(backups);
  // A PID no process can have, and ours (a dump running now).
  const auto dead = backups / ".pgpass-2147483646-123";
  const auto live = backups / (".pgpass-" + std::to_string(::getpid()) + "-456");
  const auto dump = backups / "kestrova-2026-12-13.dump";
  for (const auto& file : {dead, live, dump}) kv::test::write_text(file, "localhost:5499:*:kvpos:secreto\n");
  // Laying the folder out comes before the instance lock: it removes nothing.
  lay_out_data_dir(dir.path());
  EXPECT_TRUE(fs::exists(dead));
  remove_start_leftovers(dir.path());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dump));
}

// What the program holds open, close-on-exec or not (a listening socket like
// the test host's, a file like a log), never reaches a child process: a
// server started by us must not keep them after we end.
TEST(DataFiles, ChildProcessesSeeOnlyTheirStandardStreams) {
  TempDir dir;
  int file = ::open((dir / "abierto.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(listener, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as a server binds
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto ran = run_child(ChildSpec{"/bin/ls", {"-l", "/proc/self/fd"}, {}, std::nullopt, true, std::nullopt, {}});
  ::close(file);
  ::close(listener);
  ASSERT_TRUE(ran) << ran.error().full_text();
  ASSERT_EQ(ran->exit_code, 0) << ran->errors;
  // "N -> target" per descriptor; beyond 0-2 only the listing's own folder.
  std::istringstream lines(ran->captured);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto name_start = line.rfind(' ', arrow - 1) + 1;
    int fd = std::stoi(line.substr(name_start, arrow - name_start));
    std::string target = line.substr(arrow + 4);
    ++seen;
    if (fd > 2) {
      EXPECT_TRUE(target.starts_with("/proc/")) << "inherited descriptor " << fd << " -> " << target;
    }
  }
  EXPECT_GE(seen, 3) << ran->captured;
}

// A relative KV_DATA_DIR is read against the working folder once, at start:
// exports, the server's programs and the screens all see the same folder.
TEST(DataFiles, TheDataFolderIsAbsolute) {
  const fs::path here = fs::current_path();
  struct Case { const char* given; fs::path expected; };
  for (const auto& c : {Case{"tienda", here / "tienda"}, {"./tienda/", here / "tienda"},
                        {"a/../tienda", here / "tienda"}, {"/srv/tienda/", "/srv/tienda"}, {"", ""}}) {
    SCOPED_TRACE(c.given);
    kv::test::ScopedEnv env("KV_DATA_DIR", c.given);
    EXPECT_EQ(data_dir_candidates().front(), c.expected);
  }
}

// As root the server runs under the postgres account: a data folder behind a
// folder closed to it is named, with the folder that shuts it out.
TEST(DataFiles, AFolderClosedToTheServersAccountIsNamed) {
  if (!running_as_root()) GTEST_SKIP() << "only root hands the server to the postgres account";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  const fs::path closed = dir / "cerrada";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  for (const fs::path& data : {closed / "tienda", dir / "abierta"}) {
    SCOPED_TRACE(data.string());
    lay_out_data_dir(data);
    auto fault = data_dir_closed_to_server(data, "es");
    if (data.parent_path() != closed) {
      EXPECT_FALSE(fault) << fault->message();
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_TRUE(fault->is_user());
    EXPECT_EQ(fault->message(), "La base de datos no puede usar la carpeta de datos " + data.string() +
                                    ": corre con la cuenta «postgres» del sistema, y la carpeta " + closed.string() +
                                    " no deja pasar a esa cuenta. Elige una carpeta de datos fuera de " +
                                    closed.string() +
                                    " (por ejemplo /var/lib/Kestrova, con la variable de entorno KV_DATA_DIR) y vuelve "
                                    "a abrir el programa.");
  }
}
