#pragma once
// One running copy per data directory: a lock file says who runs, a local
// socket beside it lets a later launch ask that copy to come forward.
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

namespace kv::launch {

// Why a launch should end instead of opening its own window.
enum class HandedOver {
  Raised,    // the running copy brought its window forward
  NoAnswer,  // a copy holds the data directory but neither answered nor ended in time
};

class InstanceGuard {
 public:
  // The guard when this copy may open the window. A copy that holds the
  // data directory and answers is asked to come forward instead; one whose
  // window is already closed is waited for until it has ended.
  static std::variant<std::unique_ptr<InstanceGuard>, HandedOver> acquire(const std::filesystem::path& data_dir);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Opens the socket later launches knock on: the descriptor the window's
  // loop watches, or -1 (a later launch then waits for this copy to end).
  int listen();
  // Brings the window forward (`on_raise`) for each launch waiting on the
  // socket and tells it so. Called on the window thread when it is readable.
  void answer_launches(const std::function<void()>& on_raise);
  // The window is gone: later launches no longer hand over to this copy but
  // wait for the lock, which is kept until the guard goes.
  void stop_listening();

 private:
  InstanceGuard(int lock_fd, std::filesystem::path socket_path);
  int lock_fd_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
};

}  // namespace kv::launch
