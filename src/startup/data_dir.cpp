#include "startup/data_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/catalogues.hpp"
#include "pg/backup.hpp"
#include "pg/child_process.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The temporary folder is shared and its names predictable: use our folder
// there only when it is ours (created private now, or already owned by us).
fs::path private_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  for (fs::path candidate : {base / "Kestrova", base / ("Kestrova-" + std::to_string(::getuid()))}) {
    ::mkdir(candidate.c_str(), 0700);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return candidate;
  }
  return base / ("Kestrova-" + std::to_string(::getuid()));
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

std::optional<std::error_code> data_dir_write_fault(const fs::path& candidate) {
  std::error_code ec;
  fs::create_directories(candidate, ec);
  if (ec) return ec;
  fs::path probe = candidate / ".escritura";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  int fault = ::write(fd, "ok", 2) == 2 ? 0 : (errno ? errno : ENOSPC);
  if (::close(fd) != 0 && fault == 0) fault = errno;
  fs::remove(probe, ec);
  if (fault != 0) return std::error_code(fault, std::generic_category());
  return std::nullopt;
}

bool data_dir_usable(const fs::path& candidate) { return !data_dir_write_fault(candidate); }

bool holds_shop(const fs::path& candidate) {
  struct stat st {};
  return ::lstat((candidate / "config.json").c_str(), &st) == 0 || ::lstat((candidate / "pgdata").c_str(), &st) == 0;
}

// A relative KV_DATA_DIR is read against the working folder once, at start:
// the server's programs, exports and screens then all see the same folder.
fs::path absolute_folder(const fs::path& given) {
  if (given.empty()) return given;
  std::error_code ec;
  fs::path folder = fs::absolute(given, ec);
  if (ec) return given;
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

std::vector<fs::path> data_dir_candidates() {
  std::vector<fs::path> out;
  if (auto v = env("KV_DATA_DIR")) out.push_back(absolute_folder(*v));
  out.emplace_back("/var/lib/Kestrova");
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) out.push_back(fs::path(*xdg) / "Kestrova");
  else if (auto home = env("HOME"); home && !home->empty()) out.push_back(fs::path(*home) / ".local/share/Kestrova");
  return out;
}

// A folder that holds a shop is that shop's folder even when it cannot be
// written now: passing over it would open an empty shop elsewhere. The boot
// then stops and says why (data_dir_fault).
fs::path choose_data_dir() {
  for (const auto& candidate : data_dir_candidates())
    if (data_dir_usable(candidate) || holds_shop(candidate)) return candidate;
  return private_temp_dir();
}

std::optional<AppError> data_dir_fault(const fs::path& data_dir, std::string_view lang) {
  if (!holds_shop(data_dir)) return std::nullopt;
  auto fault = data_dir_write_fault(data_dir);
  if (!fault) return std::nullopt;
  std::string cause;
  switch (fault->value()) {
    case ENOSPC:
    case EDQUOT: cause = i18n::t(lang, "setup.cause_no_space"); break;
    case EROFS: cause = i18n::t(lang, "setup.cause_read_only"); break;
    case EACCES:
    case EPERM: cause = i18n::t(lang, "setup.cause_no_permission"); break;
    default: cause = fault->message();
  }
  return AppError::user(i18n::t_with(lang, "setup.data_dir_unusable", {{"dir", data_dir.string()}, {"cause", cause}}));
}

// The first folder on the way to `dir` that the account may not pass, if any.
std::optional<fs::path> first_closed_folder(const fs::path& dir, const RunAs& account) {
  if (account_can_enter(dir, account)) return std::nullopt;
  fs::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (!account_can_enter(walked, account)) return walked;
  }
  return dir;
}

std::optional<AppError> data_dir_closed_to_server(const fs::path& data_dir, std::string_view lang) {
  auto account = postgres_account();
  if (!account || !*account) return std::nullopt;
  auto closed = first_closed_folder(data_dir / "logs", **account);
  if (!closed) return std::nullopt;
  return AppError::user(i18n::t_with(lang, "setup.data_dir_closed_to_server",
                                     {{"dir", data_dir.string()}, {"closed", closed->string()}}));
}

// A kill during a dump leaves its password file (".pgpass-<pid>-…") behind;
// it holds the administrator's password, so it goes at the next start,
// unless the process that wrote it still lives (a dump running right now).
void remove_leftover_password_files(const fs::path& backups) {
  constexpr std::string_view kPrefix = ".pgpass-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(backups, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

void lay_out_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  // Private to the program's account; as root the server's account may only
  // pass through to the files handed over to it.
  const mode_t mode = running_as_root() ? 0711 : 0700;
  for (const char* sub : {"", "logs", "backups"}) {
    fs::create_directories(data_dir / sub, ec);
    ::chmod((data_dir / sub).c_str(), mode);
  }
}

void remove_start_leftovers(const fs::path& data_dir) {
  remove_leftover_password_files(data_dir / "backups");
  remove_interrupted_backups(data_dir / "backups");
}

}  // namespace kv
