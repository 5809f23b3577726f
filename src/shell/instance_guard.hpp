#pragma once
// One running copy per data directory: a lock file says who runs, a local
// socket beside it lets a later launch ask that copy to come forward.
#include <filesystem>
#include <functional>
#include <memory>

namespace kv::shell {

class InstanceGuard {
 public:
  // Null when another copy holds the data directory; that copy has been
  // asked to bring its window forward and this one should end.
  static std::unique_ptr<InstanceGuard> acquire(const std::filesystem::path& data_dir);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // From now on each later launch calls `on_raise` on the window thread.
  void listen(std::function<void()> on_raise);

 private:
  InstanceGuard(int lock_fd, std::filesystem::path socket_path);
  int lock_fd_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::function<void()> on_raise_;
};

}  // namespace kv::shell
