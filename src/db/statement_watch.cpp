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

// The server's answer to a cancel request comes only once it runs again:
// the request waits on a thread of its own, never on the watch.
void send_cancel(std::shared_ptr<PGcancel> cancel) {
  std::thread([cancel = std::move(cancel)] {
    std::array<char, 256> error{};
    if (!PQcancel(cancel.get(), error.data(), static_cast<int>(error.size())))
      log::warn(kLog, "petición de cancelar no enviada: {}", error.data());
  }).detach();
}

}  // namespace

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

void StatementWatch::cut_silent_lines() {
  for (auto& [conn, line] : lines_) {
    if (line->cut) continue;
    auto waited = waiting_for_server(line->fd);
    if (!waited || *waited < bound_) continue;
    log::warn(kLog, "el servidor no respondió una sentencia en {} ms: se cancela y se cierra la conexión",
              waited->count());
    send_cancel(line->cancel);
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
