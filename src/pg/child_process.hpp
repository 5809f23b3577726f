#pragma once
// Child processes: an argument vector (never a shell of ours), standard input
// from /dev/null, output to a file, to /dev/null or captured; without a file,
// what the program writes to its error output is kept, so its failure can say
// why. When we run as root, PostgreSQL's programs run as the unprivileged
// `postgres` account.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "files/output_file.hpp"

namespace kv {

struct RunAs {
  unsigned uid = 0;
  unsigned gid = 0;
};

// The account PostgreSQL's programs run as: none (ourselves) unless we are root.
Result<std::optional<RunAs>> postgres_account();

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> extra_env;  // "NAME=value"; never secrets
  std::optional<std::filesystem::path> output_file;  // stdout+stderr; else /dev/null
  bool capture_stdout = false;
  std::optional<RunAs> run_as;
  // Asked a few times a second while the program runs (never set: it runs to
  // its end); when it answers true, the program is ended at once.
  std::function<bool(pid_t)> give_up;
};

struct ChildResult {
  int exit_code = 0;
  std::string captured;
  std::string errors;  // its error output (the last kChildErrorsKept bytes) when it had no output file
  bool given_up = false;  // ended because `give_up` said so
};

// How often a running program's `give_up` is asked.
inline constexpr int kChildLookEveryMs = 200;

inline constexpr std::size_t kChildErrorsKept = 4096;

// Fails only when the program cannot be started or waited for.
Result<ChildResult> run_child(const ChildSpec& spec);

// "exit code: N" (hexadecimal with 0x when the high bit is set).
std::string exit_status_text(int code);

// "<program> terminó con exit code: N", above the reason the program printed
// when it printed one (one line), so that the log says why.
// `hint` follows the exit status ("; ver logs/postgres.log").
AppError child_failure(std::string_view program, const ChildResult& result, std::string_view hint = {});

// Whether the account may pass through `dir` (and every folder above it),
// asked of the system as that account. True when it cannot be asked.
bool account_can_enter(const std::filesystem::path& dir, const RunAs& account);

// Makes a file or folder belong to the account (no-op without one).
void hand_over(const std::filesystem::path& path, const std::optional<RunAs>& account);

// A private file that is removed on every path out of the scope.
class PrivateFile {
 public:
  PrivateFile(std::filesystem::path path, const std::string& content, const std::optional<RunAs>& owner);
  const std::filesystem::path& path() const { return file_.path(); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  files::PendingFile file_;  // never published: removed with this
  bool ok_ = false;
  std::string error_;
};

}  // namespace kv
