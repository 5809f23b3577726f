/*
 * Runs work in four places: a worker pool for commands, a blocking pool, a one-thread pool apart,
 * and an io_context driven by its own thread for steady timers. Each timer is a shared_ptr
 * captured by its own handler, so it lives until it fires or is aborted. after() hops the fired
 * task onto the workers, while on_timer() runs it on the timer thread and logs what it throws.
 * stop(), also run by the destructor, ends the timers before joining the pools.
 */
#include "state/runtime.hpp"

#include <algorithm>
#include <thread>

#include "log/log.hpp"

namespace kv {

namespace {
unsigned worker_count(unsigned requested) {
  // Zero asks for the hardware's thread count but never fewer than 4; hardware_concurrency can
  // answer 0, which also gives 4.
  return requested ? requested : std::max(4u, std::thread::hardware_concurrency());
}
}  // namespace

// Members start in declaration order, so worker_count_ is set before workers_ is sized, and the
// work guard exists before the thread calls run(), which would otherwise return at once with no
// timer pending.
Runtime::Runtime(unsigned workers, unsigned blocking)
    : worker_count_(worker_count(workers)),
      workers_(worker_count_),
      blocking_(blocking),
      timers_work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          asio::make_work_guard(timers_))),
      timers_thread_([this] { timers_.run(); }) {}

Runtime::~Runtime() { stop(); }

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(timers_, delay);
  timer->async_wait([this, timer, task = std::move(task)](const std::error_code& ec) mutable {
    // A set error code means the wait was aborted, as on stop(), and the task is dropped.
    if (!ec) spawn(std::move(task));
  });
}

void Runtime::on_timer(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(timers_, delay);
  // Catching keeps a thrown exception from leaving run() on the timer thread.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (ec) return;
    try {
      task();
    } catch (const std::exception& e) {
      log::error("Kestrova::runtime", "una tarea del reloj lanzó una excepción: {}", e.what());
    }
  });
}

void Runtime::stop() {
  // The guard is reset on the first call only, so a second stop() skips the timer part; pending
  // timer handlers are abandoned before the worker pool is joined.
  if (timers_work_) {
    timers_work_.reset();
    timers_.stop();
    if (timers_thread_.joinable()) timers_thread_.join();
  }
  workers_.join();
  apart_.join();
  blocking_.join();
}

}  // namespace kv
