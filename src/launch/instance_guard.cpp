#include "launch/instance_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "log/log.hpp"

namespace kv::launch {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "Kestrova";

// The socket's address. An address holds 108 bytes, less than a data
// folder's path may take: a longer path is reached through an open
// descriptor of its folder (/proc/self/fd/N/kestrova.sock), a short name for
// the same file, so the socket stays in the folder (its permissions, one per
// folder) whatever the folder's path.
class SocketAddress {
 public:
  explicit SocketAddress(const fs::path& path) {
    address_.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof address_.sun_path) {
      folder_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_fd_ < 0) return;
      text = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + path.filename().native();
    }
    if (text.size() >= sizeof address_.sun_path) return;
    std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
    usable_ = true;
  }
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool usable() const { return usable_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  static constexpr socklen_t size() { return sizeof(sockaddr_un); }

 private:
  sockaddr_un address_{};
  int folder_fd_ = -1;
  bool usable_ = false;
};

// How long a later launch waits for a copy that holds the data directory
// but does not answer: one still starting (it listens once its window is
// built) or one whose window is closed and whose boot and server are still
// finishing.
constexpr auto kWaitForRunningCopy = std::chrono::minutes(3);
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr timeval kAnswerWait{5, 0};
constexpr char kRaisedReply[] = "ok\n";
constexpr std::size_t kRaisedReplySize = sizeof kRaisedReply - 1;

// The connection is the request; the running copy answers only once its
// window has come forward. A copy that is closing has stopped listening or
// drops the connection unanswered.
bool ask_to_come_forward(const SocketAddress& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kAnswerWait, sizeof kAnswerWait);
  char reply[kRaisedReplySize] = {};
  std::size_t got = 0;
  if (::connect(fd, address.get(), SocketAddress::size()) == 0) {
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got == sizeof reply && std::memcmp(reply, kRaisedReply, sizeof reply) == 0;
}

int listen_on(const fs::path& path) {
  SocketAddress address(path);
  if (!address.usable()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // left by a copy that ended abruptly; we hold the lock
  if (::bind(fd, address.get(), SocketAddress::size()) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

}  // namespace

InstanceGuard::InstanceGuard(int lock_fd, fs::path socket_path)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

std::variant<std::unique_ptr<InstanceGuard>, HandedOver> InstanceGuard::acquire(const fs::path& data_dir) {
  fs::path lock_path = data_dir / "kestrova.lock";
  fs::path socket_path = data_dir / "kestrova.sock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Without a lock file there is no guard; the window still opens.
    log::warn(kLog, "sin guardia de instancia única ({}): {}", lock_path.string(), std::strerror(errno));
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(-1, socket_path));
  }
  const SocketAddress address(socket_path);
  const auto deadline = std::chrono::steady_clock::now() + kWaitForRunningCopy;
  bool waiting = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int why = errno;
    if (why == EINTR) continue;
    if (why != EWOULDBLOCK) {
      log::warn(kLog, "sin guardia de instancia única ({}): {}", lock_path.string(), std::strerror(why));
      ::close(fd);
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(-1, socket_path));
    }
    if (address.usable() && ask_to_come_forward(address)) {
      log::info(kLog, "Kestrova ya está abierto con estos datos; se trajo su ventana al frente");
      ::close(fd);
      return HandedOver::Raised;
    }
    if (!address.usable() || std::chrono::steady_clock::now() >= deadline) {
      log::error(kLog, "Kestrova sigue abierto con estos datos y no responde ({})", lock_path.string());
      ::close(fd);
      return HandedOver::NoAnswer;
    }
    if (!waiting) {
      log::info(kLog, "Kestrova ya está abierto con estos datos; se espera a que muestre su ventana o termine");
      waiting = true;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  if (waiting) log::info(kLog, "la otra instancia terminó; se abre la ventana");
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(fd, socket_path));
}

int InstanceGuard::listen() {
  if (lock_fd_ < 0) return -1;
  listen_fd_ = listen_on(socket_path_);
  if (listen_fd_ < 0)
    log::warn(kLog, "no se pudo escuchar en {}: una segunda apertura no traerá la ventana", socket_path_.string());
  return listen_fd_;
}

void InstanceGuard::answer_launches(const std::function<void()>& on_raise) {
  // Any connection is a request to come forward; what it says is not read.
  while (listen_fd_ >= 0) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    on_raise();
    // The reply tells the later launch that a window is there.
    [[maybe_unused]] auto n = ::send(client, kRaisedReply, kRaisedReplySize, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(client);
  }
}

void InstanceGuard::stop_listening() {
  // Connections still queued are dropped unanswered: their launches wait.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  listen_fd_ = -1;
}

InstanceGuard::~InstanceGuard() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kv::launch
