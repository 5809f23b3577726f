#pragma once
// The asynchronous run time: worker threads for commands and the boot, a
// blocking pool for child processes and password hashing, a thread apart
// for the few calls that must answer whatever holds the workers, and steady
// timers.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace kv {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` detached on a worker thread.
  void spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

  // Runs `fn` on the blocking pool; the future carries its result or exception.
  template <class F>
  auto blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = job->get_future();
    asio::post(blocking_, [job] { (*job)(); });
    return result;
  }

  // Runs `task` on the thread apart: never behind the workers' queue. Only
  // for calls that wait for nothing long (the status).
  void spawn_apart(std::function<void()> task) { asio::post(apart_, std::move(task)); }

  // How many worker threads run commands.
  unsigned workers() const { return worker_count_; }

  // Calls `task` on a worker thread after `delay`.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Calls `task` on the timers' own thread after `delay`: for a few quick
  // words that must not wait for a worker, since every one may be held.
  void on_timer(std::chrono::steady_clock::duration delay, std::function<void()> task);

  void stop();

 private:
  unsigned worker_count_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool apart_{1};
  asio::io_context timers_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> timers_work_;
  std::thread timers_thread_;
};

}  // namespace kv
