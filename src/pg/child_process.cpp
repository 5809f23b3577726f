#include "pg/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "money/text.hpp"

extern char** environ;

namespace kv {

Result<std::optional<RunAs>> postgres_account() {
  if (::geteuid() != 0) return std::optional<RunAs>{};
  passwd* pw = ::getpwnam("postgres");
  if (!pw) return std::unexpected(AppError::internal("no existe la cuenta `postgres` para ejecutar PostgreSQL como root"));
  return std::optional<RunAs>{RunAs{pw->pw_uid, pw->pw_gid}};
}

std::string exit_status_text(int code) {
  auto u = static_cast<unsigned>(code);
  if (u & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", u);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

AppError child_failure(std::string_view program, const ChildResult& result, std::string_view hint) {
  std::string label = std::string(program) + " terminó con " + exit_status_text(result.exit_code) + std::string(hint);
  std::string reason = trim_line_end(result.errors);
  for (char& c : reason)
    if (c == '\n' || c == '\r') c = ' ';
  if (reason.empty()) return AppError::internal(std::move(label));
  return AppError::internal(std::move(reason)).context(std::move(label));
}

void hand_over(const std::filesystem::path& path, const std::optional<RunAs>& account) {
  if (account) [[maybe_unused]] int rc = ::chown(path.c_str(), account->uid, account->gid);
}

bool account_can_enter(const std::filesystem::path& dir, const RunAs& account) {
  const std::string path = dir.string();
  pid_t pid = ::fork();
  if (pid < 0) return true;
  if (pid == 0) {
    // The same account change as the server's programs get, then one question.
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(2);
    // Only a refusal counts: a folder not made yet is the start's to make.
    ::_exit(::access(path.c_str(), X_OK) != 0 && errno == EACCES ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

namespace {

// Tells when the child has become the program: until its exec, the child is
// a copy of this process, with all of its descriptors (the pool's
// connections among them), which `give_up` must never judge. The write end
// is the child's, closed by a successful exec or by its end.
class ExecSeen {
 public:
  ExecSeen() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
  }
  ~ExecSeen() {
    for (int fd : {read_, write_})
      if (fd >= 0) ::close(fd);
  }
  ExecSeen(const ExecSeen&) = delete;
  ExecSeen& operator=(const ExecSeen&) = delete;

  bool ok() const { return read_ >= 0; }
  // In the child, before the descriptors past 3 are closed: the write end
  // kept as 3, still closed on exec.
  void keep_in_child() const {
    if (write_ != 3) ::dup3(write_, 3, O_CLOEXEC);
  }
  void parent_side() {
    ::close(write_);
    write_ = -1;
  }
  // Without waiting.
  bool done() {
    if (done_) return true;
    char byte = 0;
    ssize_t n = ::read(read_, &byte, 1);
    done_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    return done_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  bool done_ = false;
};

// Ends the child once `give_up` says so (asked between reads, at least every
// kChildLookEveryMs, once the program runs); its pipes then close.
void look_at(pid_t pid, const ChildSpec& spec, ExecSeen& exec, ChildResult& result) {
  if (!spec.give_up || result.given_up || !exec.done() || !spec.give_up(pid)) return;
  ::kill(pid, SIGKILL);
  result.given_up = true;
}

// Reads both pipes (either may be -1) until the child closes them; reading
// them in turn could leave the child blocked on a full one.
void read_outputs(pid_t pid, const ChildSpec& spec, ExecSeen& exec, int captured_fd, int errors_fd,
                  ChildResult& result) {
  pollfd fds[2] = {{captured_fd, POLLIN, 0}, {errors_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.captured, &result.errors};
  char buf[4096];
  const int wait_ms = spec.give_up ? kChildLookEveryMs : -1;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    look_at(pid, spec, exec, result);
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // ignored by poll from now on
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
      if (i == 1 && result.errors.size() > kChildErrorsKept)
        result.errors.erase(0, result.errors.size() - kChildErrorsKept);
    }
  }
}

// Where close_range is missing (an older kernel): one by one, up to the
// limit read before fork.
void close_descriptors_from(int first, long limit) {
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

}  // namespace

Result<ChildResult> run_child(const ChildSpec& spec) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_s{spec.program.string()};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), spec.extra_env.begin(), spec.extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = spec.output_file ? ::open(spec.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                             : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool keep_errors = !spec.output_file;
  int pipe_fds[2] = {-1, -1};
  int error_fds[2] = {-1, -1};
  if (spec.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  if (keep_errors && ::pipe2(error_fds, O_CLOEXEC) != 0) error_fds[0] = error_fds[1] = -1;
  auto close_all = [&] {
    for (int fd : {in, out, pipe_fds[0], pipe_fds[1], error_fds[0], error_fds[1]})
      if (fd >= 0) ::close(fd);
  };
  ExecSeen exec;
  if (in < 0 || out < 0 || (spec.capture_stdout && pipe_fds[0] < 0) || (keep_errors && error_fds[0] < 0) ||
      !exec.ok()) {
    std::string why = std::strerror(errno);
    close_all();
    return std::unexpected(AppError::internal(why));
  }

  long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max < 0 || open_max > 65536) open_max = 65536;
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string why = std::strerror(errno);
    close_all();
    return std::unexpected(AppError::internal(why));
  }
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(spec.capture_stdout ? pipe_fds[1] : out, 1);
    ::dup2(keep_errors ? error_fds[1] : out, 2);
    // The child gets its standard streams and nothing else: whatever the
    // program holds open (its HTTP sockets, log, connections), opened with
    // close-on-exec or not, must not outlive it in a server we start.
    exec.keep_in_child();
    if (::close_range(4, ~0U, 0) != 0) close_descriptors_from(4, open_max);
    if (spec.run_as) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(spec.run_as->gid) != 0 || ::setuid(spec.run_as->uid) != 0)
        ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  exec.parent_side();
  ::close(in);
  ::close(out);
  in = out = -1;
  for (int* write_end : {&pipe_fds[1], &error_fds[1]}) {
    if (*write_end >= 0) ::close(*write_end);
    *write_end = -1;
  }
  ChildResult result;
  read_outputs(pid, spec, exec, pipe_fds[0], error_fds[0], result);
  for (int fd : {pipe_fds[0], error_fds[0]})
    if (fd >= 0) ::close(fd);
  int status = 0;
  for (;;) {
    pid_t ended = ::waitpid(pid, &status, spec.give_up ? WNOHANG : 0);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) return std::unexpected(AppError::internal(std::strerror(errno)));
    if (ended == 0) {
      look_at(pid, spec, exec, result);
      ::poll(nullptr, 0, kChildLookEveryMs);
    }
  }
  // 127 from our child means exec failed: the program could not be started.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !std::filesystem::exists(spec.program))
    return std::unexpected(AppError::internal("no se encontró " + spec.program.string()));
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

PrivateFile::PrivateFile(std::filesystem::path path, const std::string& content, const std::optional<RunAs>& owner)
    : file_(std::move(path)) {
  int fd = ::open(file_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  ::fchmod(fd, 0600);
  if (owner) [[maybe_unused]] int rc = ::fchown(fd, owner->uid, owner->gid);
  ok_ = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (!ok_) error_ = std::strerror(errno);
  ::close(fd);
}

}  // namespace kv
