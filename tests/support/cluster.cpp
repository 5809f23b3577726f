#include "support/cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>

#include "pg/cluster.hpp"
#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "state/crypto.hpp"
#include "support/password_cost.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

namespace {

// Nobody listens on `port` now (bound as the server binds it, reusing the address).
bool nobody_listens(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

// Ports come from below the kernel's ephemeral range (no outgoing connection
// takes them) and each is claimed with a lock file held until the process
// ends, so test processes running side by side never pick the same one; the
// shell and browser tests claim theirs the same way (support/port.sh).
std::uint16_t free_port() {
  const std::filesystem::path dir = "/tmp/kv-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 01777);
  std::random_device seed;
  std::uniform_int_distribution<int> pick(kFirstTestPort, kLastTestPort);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(seed));
    const auto lock = dir / (std::to_string(port) + ".lock");
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    ::fchmod(fd, 0666);  // other accounts' tests claim through the same file
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && nobody_listens(port)) return port;  // fd stays open: the claim
    ::close(fd);
  }
  throw std::runtime_error("no free port");
}

struct TestCluster::Impl {
  // KV_TEST_DATA_DIR names a folder kept between processes (crash tests boot
  // one data folder again and again); otherwise a fresh temporary one.
  std::optional<TempDir> temp;
  std::filesystem::path root;
  Impl() {
    const char* kept = std::getenv("KV_TEST_DATA_DIR");
    if (kept && *kept) {
      root = kept;
    } else {
      temp.emplace("kv-cluster");
      root = temp->path();
    }
  }
};

TestCluster& TestCluster::shared() {
  static TestCluster cluster;
  return cluster;
}

TestCluster::TestCluster() : impl_(std::make_unique<Impl>()) {
  // The program's start does this before anything draws random bytes.
  if (!crypto_init()) throw std::runtime_error("libsodium failed to start");
  use_password_cost(kTestPasswordCost);
  auto paths = AppPaths::under(impl_->root / "datos");
  bool first_boot = !std::filesystem::exists(paths.config_file);
  lay_out_data_dir(impl_->root);
  lay_out_data_dir(paths.data_dir);
  auto config = load_config(paths.config_file);
  if (!config) throw std::runtime_error(config.error().full_text());
  // A folder booted before keeps its port: its server may still be running.
  if (first_boot) config->db.port = free_port();
  if (auto saved = save_config(*config, paths.config_file); !saved) throw std::runtime_error(saved.error().full_text());
  state_ = std::make_shared<AppState>(paths, *config);
  runtime_ = std::make_unique<Runtime>();
  auto booted = boot_sequence(*state_, *runtime_, std::nullopt);
  if (!booted) {
    stop_postgres(*state_);
    throw std::runtime_error("boot failed: " + booted.error().full_text());
  }
}

TestCluster::~TestCluster() {
  state_->set_pool(nullptr);
  stop_postgres(*state_);
  runtime_.reset();
}

std::unique_ptr<db::Connection> TestCluster::admin() const {
  auto db = state_->config().db;
  auto conn = db::db_connect(db, db.admin_user, db.admin_password, db.database);
  if (!conn) throw std::runtime_error(conn.error().full_text());
  return std::move(*conn);
}

void TestCluster::reset_data() const {
  auto conn = admin();
  pqxx::work tx(*conn);
  tx.exec("DELETE FROM core.organizations");
  tx.exec("DELETE FROM core.users");
  tx.exec("DELETE FROM audit.events");
  tx.exec("DELETE FROM core.login_attempts");
  tx.commit();
}

}  // namespace kv::test
