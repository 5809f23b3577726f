#include "db/statement_watch.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "log/log.hpp"

namespace kv::db {

namespace {

constexpr std::string_view kLog = "Kestrova::db";
// How often the watched sockets are looked at: a cut comes at most this late.
constexpr std::chrono::milliseconds kLookEvery{200};

using Clock = std::chrono::steady_clock;

}  // namespace

// The server reads a cancel request only once it runs again, and answers it
// by closing the request's connection, which nothing bounds: each request
// waits on a thread of its own, and those who need its end wait for it at
// most their own bound.
class CancelRequest {
 public:
  explicit CancelRequest(std::shared_ptr<PGcancel> key) : key_(std::move(key)) {}

  Clock::time_point sent_at() const { return sent_at_; }

  // Whether it has ended (answered, or failed to go out) by `deadline`.
  bool ended_by(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_until(lock, deadline, [&] { return ended_; });
  }

  static std::shared_ptr<CancelRequest> send(std::shared_ptr<PGcancel> key) {
    auto request = std::make_shared<CancelRequest>(std::move(key));
    try {
      std::thread([request] { request->run(); }).detach();
    } catch (const std::exception& e) {
      log::warn(kLog, "petición de cancelar no enviada: {}", e.what());
      request->end();  // never sent: nothing of it can reach the server
    }
    return request;
  }

 private:
  void run() {
    std::array<char, 256> error{};
    if (!PQcancel(key_.get(), error.data(), static_cast<int>(error.size())))
      log::warn(kLog, "petición de cancelar no enviada: {}", error.data());
    end();
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
  }

  const std::shared_ptr<PGcancel> key_;
  const Clock::time_point sent_at_ = Clock::now();
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
};


std::optional<std::chrono::milliseconds> waiting_for_server(int fd, bool same_tick_waits) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Times since: the larger is the older.
  const bool answered = same_tick_waits ? info.tcpi_last_data_sent > info.tcpi_last_data_recv
                                        : info.tcpi_last_data_sent >= info.tcpi_last_data_recv;
  if (answered) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(info.tcpi_last_data_sent);
}

// A duplicate of the connection's socket (it stays valid whatever the
// connection does with its own) and the key of a cancel request.
struct StatementWatch::Line {
  int fd = -1;
  std::shared_ptr<PGcancel> cancel;
  std::shared_ptr<CancelRequest> cancelling;  // sent while this line was watched
  bool cut = false;
  ~Line() {
    if (fd >= 0) ::close(fd);
  }
};

StatementWatch::StatementWatch(std::chrono::milliseconds bound) : bound_(bound), thread_([this] { run(); }) {}

StatementWatch::~StatementWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StatementWatch::watch(Connection& conn) {
  PGconn* raw = conn.raw();
  if (!raw || PQsocket(raw) < 0) return;
  auto line = std::make_shared<Line>();
  line->fd = ::fcntl(PQsocket(raw), F_DUPFD_CLOEXEC, 0);
  line->cancel = std::shared_ptr<PGcancel>(PQgetCancel(raw), PQfreeCancel);
  if (line->fd < 0 || !line->cancel) return;
  {
    std::lock_guard lock(mutex_);
    lines_[&conn] = std::move(line);
  }
  changed_.notify_all();
}

void StatementWatch::unwatch(Connection& conn) {
  std::shared_ptr<Line> line;
  std::lock_guard lock(mutex_);
  if (auto found = lines_.find(&conn); found != lines_.end()) {
    line = std::move(found->second);
    lines_.erase(found);
  }
}

void StatementWatch::send_cancel_locked(Line& line) { line.cancelling = CancelRequest::send(line.cancel); }

void StatementWatch::cancel(Connection& conn) {
  std::lock_guard lock(mutex_);
  auto found = lines_.find(&conn);
  if (found != lines_.end() && !found->second->cancelling) send_cancel_locked(*found->second);
}

bool StatementWatch::cancel_settled(Connection& conn) {
  std::shared_ptr<CancelRequest> request;
  {
    std::lock_guard lock(mutex_);
    if (auto found = lines_.find(&conn); found != lines_.end()) request = found->second->cancelling;
  }
  if (!request || request->ended_by(request->sent_at() + bound_)) return true;
  log::warn(kLog, "el servidor no respondió en {} ms a una petición de cancelar: la conexión no se reutiliza",
            bound_.count());
  return false;
}

void StatementWatch::cut_silent_lines() {
  for (auto& [conn, line] : lines_) {
    if (line->cut) continue;
    auto waited = waiting_for_server(line->fd);
    if (!waited || *waited < bound_) continue;
    log::warn(kLog, "el servidor no respondió una sentencia en {} ms: se cancela y se cierra la conexión",
              waited->count());
    if (!line->cancelling) send_cancel_locked(*line);
    ::shutdown(line->fd, SHUT_RDWR);
    line->cut = true;
  }
}

void StatementWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (lines_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
      continue;
    }
    cut_silent_lines();
    changed_.wait_for(lock, kLookEvery, [&] { return stopping_; });
  }
}

}  // namespace kv::db
