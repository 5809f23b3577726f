// Another program's connection is given up only once it has waited the limit
// for an answer: a socket still connecting waits for nothing yet, whatever
// its counters say, and one answered is no wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include <stdexcept>
#include <thread>

#include "pg/child_process.hpp"
#include "pg/silent_server.hpp"
#include "support/wait.hpp"

using namespace kv;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 300ms;

// A listener on the loopback that accepts nothing by itself.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("no listener");
    address_ = addr;
  }
  ~Listener() { ::close(fd_); }
  const sockaddr_in& address() const { return address_; }
  int fd() const { return fd_; }
  // Takes the next connection and answers its first byte, some ticks of the
  // kernel's clock later (an answer within the tick of its question is taken
  // as none: another program's answers are judged by those stamps alone).
  void answer_one() const {
    int peer = ::accept(fd_, nullptr, nullptr);
    char byte = 0;
    if (peer < 0 || ::read(peer, &byte, 1) != 1) return;
    std::this_thread::sleep_for(50ms);
    (void)::write(peer, "y", 1);
    // left open: the client is answered and nothing more
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

enum class Client { NeverConnects, SendsUnanswered, SendsAnswered };

// A child process with one TCP socket in the given state, until killed.
class ChildWithSocket {
 public:
  ChildWithSocket(Client kind, const Listener& listener) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(listener.fd());  // the child's one TCP socket is its own
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (kind != Client::NeverConnects) {
        const auto& addr = listener.address();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        (void)::write(fd, "x", 1);
        char byte = 0;
        if (kind == Client::SendsAnswered && ::read(fd, &byte, 1) != 1) ::_exit(1);
      }
      (void)::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (kind == Client::SendsAnswered) listener.answer_one();
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the child did not start");
  }
  ~ChildWithSocket() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(SilentServer, OnlyAConnectionLeftUnansweredPastTheLimitIsGivenUp) {
  {
    SCOPED_TRACE("sent and never answered");
    Listener listener;
    ChildWithSocket child(Client::SendsUnanswered, listener);
    auto gives_up = gives_up_on_silent_server(kLimit);
    EXPECT_TRUE(test::wait_until("the rule to give the connection up", [&] { return gives_up(child.pid()); }, 10s));
  }
  for (Client kind : {Client::NeverConnects, Client::SendsAnswered}) {
    SCOPED_TRACE(kind == Client::NeverConnects ? "still connecting" : "answered");
    Listener listener;
    ChildWithSocket child(kind, listener);
    auto gives_up = gives_up_on_silent_server(kLimit);
    // Looked at as the backup looks, for well past the limit.
    const auto until = std::chrono::steady_clock::now() + 3 * kLimit;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_FALSE(gives_up(child.pid()));
      std::this_thread::sleep_for(50ms);
    }
  }
}

// Until its exec the child is a copy of this process, with this process's
// connections: the rule is only ever asked about the program itself.
TEST(SilentServer, OnlyTheProgramItselfIsJudged) {
  const std::filesystem::path program = std::filesystem::canonical("/bin/sleep");
  std::vector<std::string> judged;
  ChildSpec spec{program, {"0.5"}, {}, std::nullopt, false, std::nullopt, {}};
  spec.give_up = [&](pid_t pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!exe.empty()) judged.push_back(exe.string());  // nothing to read: not this process either
    return false;
  };
  auto ran = run_child(spec);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->exit_code, 0);
  ASSERT_FALSE(judged.empty());
  for (const auto& exe : judged) EXPECT_EQ(exe, program.string());
}
