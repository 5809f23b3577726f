#include "db/statement_watch.hpp"

#include <fcntl.h>
#include <libpq-events.h>
#include <libpq-fe.h>
#include <linux/tcp.h>  // the kernel's tcp_info: the C library's lacks the byte counts
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "log/log.hpp"

namespace kv::db {

namespace {

constexpr std::string_view kLog = "Kestrova::db";
// How often the watched sockets are looked at: a cut comes at most this late.
constexpr std::chrono::milliseconds kLookEvery{200};
// How long cancel requests still on their way may take once the watch ends.
constexpr std::chrono::milliseconds kCancelGraceAtEnd{1'000};

using Clock = std::chrono::steady_clock;
// The kernel's TCP_ESTABLISHED, which <linux/tcp.h> leaves to <netinet/tcp.h>.
constexpr std::uint8_t kEstablished = 1;

std::optional<tcp_info> socket_record(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return std::nullopt;
  return info;
}

void note_bytes_sent(PGconn* conn, AnswerMark& mark) {
  if (auto info = socket_record(PQsocket(conn))) mark.bytes_sent.store(info->tcpi_bytes_sent);
}

int note_answer(PGEventId event, void* info, void* mark) {
  if (event == PGEVT_RESULTCREATE)
    note_bytes_sent(static_cast<PGEventResultCreate*>(info)->conn, *static_cast<AnswerMark*>(mark));
  return 1;
}

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// The server reads a cancel request only once it runs again, and answers it
// by closing the request's connection, which nothing bounds; libpq's call
// cannot be interrupted, but it is safe where a signal handler is, so each
// request goes out from a child process of its own: waited for with a
// bound, and ended when the program no longer needs it.
class CancelRequest {
 public:
  ~CancelRequest() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (report_ >= 0) ::close(report_);
  }

  Clock::time_point sent_at() const { return sent_at_; }
  // Says nothing of how it ended from now on: the watch is ending, and the
  // log may be gone before it.
  void hush() {
    std::lock_guard lock(mutex_);
    quiet_ = true;
  }

  // Whether it has ended (answered, or failed to go out) by `deadline`.
  bool ended_by(Clock::time_point deadline) {
    for (;;) {
      if (ended()) return true;
      pollfd p{report_, POLLIN, 0};
      int left = millis_left(deadline);
      if (::poll(&p, 1, left) < 0 && errno != EINTR) return ended();
      if (left == 0) return ended();
    }
  }

  // Reads what the child said, without waiting; true once it has ended.
  bool ended() {
    std::lock_guard lock(mutex_);
    while (!reaped_) {
      std::array<char, 256> chunk{};
      ssize_t n = ::read(report_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // nothing yet
      if (n > 0) {
        if (why_.size() < 1024) why_.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      reap_locked();  // its end closed the pipe
    }
    return true;
  }

  static std::shared_ptr<CancelRequest> send(const std::shared_ptr<PGcancel>& key) {
    auto request = std::make_shared<CancelRequest>();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::warn(kLog, "petición de cancelar no enviada: {}", std::strerror(errno));
      return request;
    }
    const pid_t pid = ::fork();
    if (pid == 0) run_in_child(*key, pipe_fds[1]);
    ::close(pipe_fds[1]);
    if (pid < 0) {
      log::warn(kLog, "petición de cancelar no enviada: {}", std::strerror(errno));
      ::close(pipe_fds[0]);
      return request;  // never sent: nothing of it can reach the server
    }
    request->pid_ = pid;
    request->report_ = pipe_fds[0];
    request->reaped_ = false;
    return request;
  }

 private:
  // Only async-signal-safe calls here: the child of a program with threads.
  [[noreturn]] static void run_in_child(PGcancel& key, int report) {
    if (report != 3) ::dup2(report, 3);
    // Nothing of the program's (its connections, its log) stays open in it.
    ::close_range(4, ~0U, 0);
    std::array<char, 256> error{};
    if (PQcancel(&key, error.data(), static_cast<int>(error.size()))) ::_exit(0);
    [[maybe_unused]] ssize_t written = ::write(3, error.data(), ::strnlen(error.data(), error.size()));
    ::_exit(1);
  }

  void reap_locked() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (!quiet_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      log::warn(kLog, "petición de cancelar no enviada: {}", why_.empty() ? "terminó sin respuesta" : why_);
  }

  const Clock::time_point sent_at_ = Clock::now();
  std::mutex mutex_;
  pid_t pid_ = -1;
  int report_ = -1;  // the child's error text; closed by its end
  bool reaped_ = true;
  bool quiet_ = false;
  std::string why_;
};

std::optional<std::chrono::milliseconds> waiting_for_server(int fd, bool same_tick_waits) {
  auto info = socket_record(fd);
  if (!info) return std::nullopt;
  // A socket still connecting has sent and received nothing: its times count
  // from the machine's start, and it waits for no answer yet (the connection's
  // own bound covers it).
  if (info->tcpi_state != kEstablished) return std::chrono::milliseconds(0);
  // Times since: the larger is the older.
  const bool answered = same_tick_waits ? info->tcpi_last_data_sent > info->tcpi_last_data_recv
                                        : info->tcpi_last_data_sent >= info->tcpi_last_data_recv;
  if (answered) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(info->tcpi_last_data_sent);
}

bool note_answers(PGconn* conn, AnswerMark& mark) {
  if (!PQregisterEventProc(conn, note_answer, "Kestrova answers", &mark)) return false;
  note_bytes_sent(conn, mark);  // what opening it sent was answered
  return true;
}

std::optional<std::chrono::milliseconds> waiting_for_answer(int fd, const AnswerMark& mark) {
  auto info = socket_record(fd);
  if (!info) return std::nullopt;
  if (info->tcpi_bytes_sent <= mark.bytes_sent.load()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(info->tcpi_last_data_sent, info->tcpi_last_data_recv));
}

// A duplicate of the connection's socket (it stays valid whatever the
// connection does with its own), where its answers are noted, and the key
// of a cancel request.
struct StatementWatch::Line {
  int fd = -1;
  std::shared_ptr<AnswerMark> answers;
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
  end_cancels();
}

void StatementWatch::watch(Connection& conn) {
  PGconn* raw = conn.raw();
  if (!raw || PQsocket(raw) < 0) return;
  auto line = std::make_shared<Line>();
  line->fd = ::fcntl(PQsocket(raw), F_DUPFD_CLOEXEC, 0);
  line->answers = conn.answers();
  line->cancel = std::shared_ptr<PGcancel>(PQgetCancel(raw), PQfreeCancel);
  if (line->fd < 0 || !line->cancel) return;
  note_bytes_sent(raw, *line->answers);  // idle: whatever it sent was answered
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

void StatementWatch::send_cancel_locked(Line& line) {
  line.cancelling = CancelRequest::send(line.cancel);
  cancels_.push_back(line.cancelling);
  changed_.notify_all();
}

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
    auto waited = waiting_for_answer(line->fd, *line->answers);
    if (!waited || *waited < bound_) continue;
    log::warn(kLog, "el servidor no respondió una sentencia en {} ms: se cancela y se cierra la conexión",
              waited->count());
    // The socket first: a cancel answered before it was shut would reach
    // the waiting call as the server's own error, not as the cut.
    ::shutdown(line->fd, SHUT_RDWR);
    if (!line->cancelling) send_cancel_locked(*line);
    line->cut = true;
  }
}

void StatementWatch::forget_ended_cancels_locked() {
  std::erase_if(cancels_, [](const auto& request) { return request->ended(); });
}

// Past the grace, a request still waiting on a silent server is ended: the
// connection it was for is closed with the program.
void StatementWatch::end_cancels() {
  const auto grace_ends = Clock::now() + kCancelGraceAtEnd;
  for (auto& request : cancels_) {
    request->hush();
    request->ended_by(grace_ends);
  }
  cancels_.clear();
}

void StatementWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (lines_.empty() && cancels_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !lines_.empty() || !cancels_.empty(); });
      continue;
    }
    cut_silent_lines();
    forget_ended_cancels_locked();
    changed_.wait_for(lock, kLookEvery, [&] { return stopping_; });
  }
}

}  // namespace kv::db
