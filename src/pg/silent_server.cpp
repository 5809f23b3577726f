#include "pg/silent_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "db/statement_watch.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Through syscall(): this C library's <sys/pidfd.h> declares its wrappers
// without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int copy_descriptor(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }

// A copy of a socket, closed when the look is done: a copy kept would hold
// open a connection the program closes (libpq tries address after address).
class SocketCopy {
 public:
  explicit SocketCopy(int fd) : fd_(fd) {}
  ~SocketCopy() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_tcp(int fd) {
  int protocol = 0;
  socklen_t size = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
}

// The program, reached through a descriptor of its process taken once.
class ProgramSockets {
 public:
  ~ProgramSockets() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // The longest wait of the program's TCP connections now; nothing while it
  // has none.
  std::optional<std::chrono::milliseconds> longest_wait(pid_t pid) {
    if (pidfd_ < 0) pidfd_ = open_pidfd(pid);
    if (pidfd_ < 0) return std::nullopt;
    std::optional<std::chrono::milliseconds> longest;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = fs::read_symlink(entry.path(), ec);
      if (ec || !target.string().starts_with("socket:")) continue;
      SocketCopy copy(copy_descriptor(pidfd_, std::stoi(entry.path().filename().string())));
      if (copy.get() < 0 || !is_tcp(copy.get())) continue;
      // pg_dump sends each statement as soon as the last is answered.
      auto waited = db::waiting_for_server(copy.get(), true);
      if (waited && (!longest || *waited > *longest)) longest = waited;
    }
    return longest;
  }

 private:
  int pidfd_ = -1;
};

}  // namespace

std::function<bool(pid_t)> gives_up_on_silent_server(std::chrono::milliseconds limit) {
  auto program = std::make_shared<ProgramSockets>();
  return [program, limit](pid_t pid) {
    auto waited = program->longest_wait(pid);
    return waited && *waited >= limit;
  };
}

}  // namespace kv
