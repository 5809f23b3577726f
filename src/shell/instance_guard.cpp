#include "shell/instance_guard.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "log/log.hpp"

namespace kv::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "Kestrova";

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool send_raise(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The connection itself is the request: the running copy may accept and
  // close it before our words arrive, which must not count as a failure.
  bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (reached) [[maybe_unused]] auto n = ::send(fd, "raise\n", 6, MSG_NOSIGNAL);
  ::close(fd);
  return reached;
}

// The running copy may still be starting and not listen yet: try for a while.
void ask_running_copy(const fs::path& socket_path) {
  auto address = socket_address(socket_path);
  if (!address) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (send_raise(*address)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log::warn(kLog, "la otra instancia no respondió en {}", socket_path.string());
}

int listen_on(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // left by a copy that ended abruptly; we hold the lock
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

}  // namespace

InstanceGuard::InstanceGuard(int lock_fd, fs::path socket_path)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

std::unique_ptr<InstanceGuard> InstanceGuard::acquire(const fs::path& data_dir) {
  fs::path lock_path = data_dir / "kestrova.lock";
  fs::path socket_path = data_dir / "kestrova.sock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Without a lock file there is no guard; the window still opens.
    log::warn(kLog, "sin guardia de instancia única ({}): {}", lock_path.string(), std::strerror(errno));
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(-1, socket_path));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) {
      log::info(kLog, "Kestrova ya está abierto con estos datos; se trae su ventana al frente");
      ask_running_copy(socket_path);
      return nullptr;
    }
    log::warn(kLog, "sin guardia de instancia única ({}): {}", lock_path.string(), std::strerror(why));
    fd = -1;
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(fd, socket_path));
}

void InstanceGuard::listen(std::function<void()> on_raise) {
  if (lock_fd_ < 0) return;
  on_raise_ = std::move(on_raise);
  listen_fd_ = listen_on(socket_path_);
  if (listen_fd_ < 0) {
    log::warn(kLog, "no se pudo escuchar en {}: una segunda apertura no traerá la ventana", socket_path_.string());
    return;
  }
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](int fd, GIOCondition, gpointer self) -> gboolean {
        // Any connection is a request to come forward; what it says is not read.
        while (true) {
          int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) break;
          ::close(client);
          static_cast<InstanceGuard*>(self)->on_raise_();
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

InstanceGuard::~InstanceGuard() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kv::shell
