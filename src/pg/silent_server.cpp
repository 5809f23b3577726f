#include "pg/silent_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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

// The program's connection, copied into this process once it has one.
class ProgramConnection {
 public:
  ~ProgramConnection() {
    for (int fd : {socket_, pidfd_})
      if (fd >= 0) ::close(fd);
  }

  int socket(pid_t pid) {
    if (socket_ < 0) socket_ = find(pid);
    return socket_;
  }

 private:
  int find(pid_t pid) {
    if (pidfd_ < 0) pidfd_ = open_pidfd(pid);
    if (pidfd_ < 0) return -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = fs::read_symlink(entry.path(), ec);
      if (ec || !target.string().starts_with("socket:")) continue;
      int copy = copy_descriptor(pidfd_, std::stoi(entry.path().filename().string()));
      if (copy < 0) continue;
      int protocol = 0;
      socklen_t size = sizeof protocol;
      if (::getsockopt(copy, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP) return copy;
      ::close(copy);
    }
    return -1;
  }

  int pidfd_ = -1;
  int socket_ = -1;
};

}  // namespace

std::function<bool(pid_t)> gives_up_on_silent_server(std::chrono::milliseconds limit) {
  auto connection = std::make_shared<ProgramConnection>();
  return [connection, limit](pid_t pid) {
    int fd = connection->socket(pid);
    if (fd < 0) return false;
    // pg_dump sends each statement as soon as the last is answered.
    auto waited = db::waiting_for_server(fd, true);
    return waited && *waited >= limit;
  };
}

}  // namespace kv
