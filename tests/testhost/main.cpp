// kv-testhost: boots the core as the program does and serves the front end
// and the dispatcher over loopback HTTP, so browser tests drive the real back
// end. Only for tests: one random token per launch, loopback only, and the
// Host header must name this very server.
#include <signal.h>
#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <cstdio>
#include <future>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "assets/asset_table.hpp"
#include "commands/dispatch.hpp"
#include "pg/backup.hpp"
#include "pg/cluster.hpp"
#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "startup/entry.hpp"
#include "log/log.hpp"
#include "state/config.hpp"
#include "support/password_cost.hpp"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr time_t kAnnouncedIdleSeconds = 600;
constexpr std::size_t kAnnouncedMaxRequests = 1'000'000;
constexpr int kAcceptQueue = 512;

// The value of `--name N` (N in [min, max]), or `fallback` when absent.
int int_option(std::span<char* const> args, std::string_view name, int min, int max, int fallback) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (std::string_view(args[i]) != name) continue;
    std::string_view text = args[i + 1];
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{} && end == text.data() + text.size() && value >= min && value <= max) return value;
    std::cerr << "kv-testhost: invalid " << name << " " << text << "\n";
    std::exit(2);
  }
  return fallback;
}

kv::json answer_ok(kv::json value) { return kv::json{{"ok", true}, {"value", std::move(value)}}; }
kv::json answer_error(std::string text, std::string kind = {}) {
  kv::json out{{"ok", false}, {"error", std::move(text)}};
  if (!kind.empty()) out["kind"] = std::move(kind);
  return out;
}

// A parser's message may quote the bad bytes it met: they are replaced, so
// the answer is always readable JSON.
void send_json(httplib::Response& res, const kv::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, kv::json::error_handler_t::replace), "application/json; charset=utf-8");
}

// One thread per connection: a kept-alive connection holds its thread while
// idle, so no fixed pool could promise that a new connection is served at once.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    ++running_;
    std::thread([this, work = std::move(work)] {
      work();
      std::lock_guard done(mutex_);
      if (--running_ == 0) all_done_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t running_ = 0;
};

// One connection's bytes. Reads are buffered (the request parser reads a
// byte at a time); an answer is gathered and leaves in one write, so no part
// of it waits for the peer's delayed acknowledgement of another.
class Connection final : public httplib::Stream {
 public:
  explicit Connection(int sock) : sock_(sock) {}

  bool is_readable() const override { return buffered() > 0 || wait(POLLIN, kRequestWait); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (buffered() == 0) {
      if (!wait(POLLIN, kRequestWait)) return -1;
      auto got = receive();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, in_.data() + in_at_, n);
    in_at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  // Sends the gathered answer; false when the peer is gone.
  bool flush() {
    std::size_t sent = 0;
    while (sent < out_.size()) {
      auto n = ::send(sock_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    out_.clear();
    return true;
  }

  // Waits, without limit while `open()` holds, for the next request (or the
  // peer's close, which the parser then reads as the end).
  bool next_request(const std::function<bool()>& open) const {
    while (open()) {
      if (buffered() > 0 || wait(POLLIN, kStopCheck)) return true;
      if (broken_) return false;
    }
    return false;
  }

 private:
  static constexpr std::chrono::milliseconds kRequestWait{60'000};
  static constexpr std::chrono::milliseconds kStopCheck{200};

  std::size_t buffered() const { return in_.size() - in_at_; }

  ssize_t receive() {
    in_.resize(16 * 1024);
    in_at_ = 0;
    ssize_t got = 0;
    do got = ::recv(sock_, in_.data(), in_.size(), 0);
    while (got < 0 && errno == EINTR);
    in_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got;
  }

  bool wait(short events, std::chrono::milliseconds within) const {
    pollfd entry{sock_, events, 0};
    int ready = 0;
    do ready = ::poll(&entry, 1, static_cast<int>(within.count()));
    while (ready < 0 && errno == EINTR);
    if (ready < 0 || (ready > 0 && (entry.revents & POLLNVAL))) broken_ = true;
    return ready > 0 && !broken_;
  }

  template <class Lookup>
  void address_of(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "";
    if (lookup(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
      ip = text;
      port = ntohs(address.sin_port);
    }
  }

  int sock_;
  std::string in_;
  std::size_t in_at_ = 0;
  std::string out_;
  mutable bool broken_ = false;
};

// httplib closes a kept-alive connection after a short idle time or a few
// requests, racing the browser, which may be sending its next request on it
// at that moment (the request is lost: ERR_SOCKET_NOT_CONNECTED). Here a
// connection lives until the peer closes it or the host stops. httplib's
// accept queue of 5 is fixed when the library is built: a burst of
// connections (a page's assets, parallel test files) would overflow it.
class Server : public httplib::Server {
 public:
  Server() {
    new_task_queue = [] { return new ThreadPerConnection; };
    // What the Keep-Alive header announces; nothing closes a connection early.
    set_keep_alive_timeout(kAnnouncedIdleSeconds);
    set_keep_alive_max_count(kAnnouncedMaxRequests);
  }
  void deepen_accept_queue() { ::listen(svr_sock_, kAcceptQueue); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      Connection connection(sock);
      auto listening = [this] { return svr_sock_ != INVALID_SOCKET; };
      bool closed = false;
      while (!closed && connection.next_request(listening)) {
        bool answered = process_request(connection, false, closed, nullptr);
        if (!connection.flush() || !answered) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }
};

class TestHost {
 public:
  TestHost(kv::Dispatcher& dispatcher, std::string token) : dispatcher_(dispatcher), token_(std::move(token)) {}

  int bind(int port) {
    server_.set_payload_max_length(8 * 1024 * 1024);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden host", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Post("/__invoke", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
    server_.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
    port_ = port == 0 ? server_.bind_to_any_port(kHost) : (server_.bind_to_port(kHost, port) ? port : -1);
    if (port_ > 0) server_.deepen_accept_queue();
    return port_;
  }
  void listen() { server_.listen_after_bind(); }
  void stop() { server_.stop(); }

 private:
  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string port = std::to_string(port_);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  }

  bool token_matches(const httplib::Request& req) const {
    std::string given = req.get_header_value("X-KV-Token");
    return given.size() == token_.size() && sodium_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }

  static void serve_asset(const httplib::Request& req, httplib::Response& res) {
    // httplib has already split off the query; "/" is the start page.
    std::string path = req.path == "/" ? "/index.html" : req.path;
    try {
      auto asset = kv::assets::find_asset(path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_header("Content-Security-Policy", std::string(kv::assets::content_security_policy()));
      res.set_content(std::move(asset->bytes), std::string(asset->content_type));
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(e.what(), "text/plain");
    }
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(req)) {
      send_json(res, answer_error("missing or wrong X-KV-Token"), 403);
      return;
    }
    kv::json call;
    try {
      call = kv::parse_strict(req.body);
    } catch (const std::exception& e) {
      send_json(res, answer_error(e.what()), 400);
      return;
    }
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      send_json(res, answer_error("the body must be {\"cmd\": text, \"args\": object}"), 400);
      return;
    }
    std::string name = call["cmd"].get<std::string>();
    kv::json args = call.contains("args") ? std::move(call["args"]) : kv::json::object();
    send_json(res, run_command(name, std::move(args)));
  }

  kv::json run_command(const std::string& name, kv::json args) {
    auto answer = std::make_shared<std::promise<kv::json>>();
    auto result = answer->get_future();
    bool handled = dispatcher_.dispatch(name, std::move(args),
                                        kv::Reply{[answer](kv::json v) { answer->set_value(answer_ok(std::move(v))); },
                                                  [answer](kv::Failure e) {
                                                    answer->set_value(answer_error(std::move(e.text), std::move(e.kind)));
                                                  }});
    if (!handled) return answer_error("Command " + name + " not found");
    return result.get();
  }

  kv::Dispatcher& dispatcher_;
  std::string token_;
  Server server_;
  int port_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists; the main thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto args = std::span<char* const>(argv, static_cast<std::size_t>(argc));
  // 0 (the default) lets the system choose a free port.
  int port = int_option(args, "--port", 1, 65535, 0);
  // The automatic backup runs as in the window, unless a test moves it out
  // of its way: screens that show the backups must not race a timer.
  auto backup_delay = std::chrono::seconds(
      int_option(args, "--auto-backup-delay", 0, 7 * 24 * 3600, static_cast<int>(kv::kAutoBackupDelay.count())));

  kv::use_password_cost(kv::test::kTestPasswordCost);
  auto started = kv::start_process();
  if (auto* code = std::get_if<int>(&started)) return *code;
  auto state = std::get<std::shared_ptr<kv::AppState>>(started);
  kv::remove_start_leftovers(state->paths().data_dir);  // one host per folder: no lock to take

  kv::Runtime runtime;
  runtime.spawn([state, &runtime, backup_delay] {
    kv::boot_task(state, runtime, std::nullopt, kv::auto_backup_after_boot(backup_delay));
  });

  kv::Dispatcher dispatcher(state, runtime);
  std::string token = kv::random_secret_hex(32);
  TestHost server(dispatcher, token);
  int bound = server.bind(port);
  if (bound <= 0) {
    std::cerr << "kv-testhost: cannot listen on " << kHost << ":" << port << "\n";
    kv::stop_postgres(*state);
    return 1;
  }
  std::cout << "KV_TESTHOST http://" << kHost << ":" << bound << "/ " << token << std::endl;
  std::thread listener([&server] { server.listen(); });

  int signal = 0;
  sigwait(&stop_signals, &signal);
  server.stop();
  listener.join();
  kv::stop_postgres(*state);
  runtime.stop();
  return 0;
}
