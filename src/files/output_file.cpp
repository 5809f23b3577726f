/*
 * Checks a path a person chose for a new file, and writes such files under a hidden staging name
 * beside the target, giving them the final name only after fsync. beside() creates the staging
 * file with mkostemp and holds an flock on it for the PendingFile's life, and the destructor
 * removes any file that never took its final name. remove_stale_staging sweeps staging names whose
 * lock no living writer holds; a process-wide mutex keeps a sweep in this process from falling
 * between a new file's creation and its lock. prepare_output runs the path checks, the sweep and
 * beside() in that order. Failed system calls become internal AppErrors, marked as a full disk
 * when errno or the free space says so.
 */
#include "files/output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace kv::files {
namespace fs = std::filesystem;
namespace {

// Compares the tail ignoring the case of ASCII letters only, so "REPORT.XLSX" matches ".xlsx";
// other bytes must be equal.
bool ends_with_any_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text.remove_prefix(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(tail[i])) return false;
  }
  return true;
}

// The marker of a staging name: ".<target's name>.kestrova-" and six
// characters of mkstemp's.
constexpr std::string_view kStagingMarker = ".kestrova-";
constexpr std::size_t kStagingRandom = 6;

// The shortest accepted name is 17 bytes: a dot, the 10-byte marker and 6 random characters. For
// example ".out.xlsx.kestrova-a1B2c3" passes: it starts with a dot, its last six characters are
// alphanumeric, and what precedes them ends with the marker.
bool is_staging_name(std::string_view name) {
  if (name.size() < 1 + kStagingMarker.size() + kStagingRandom || name.front() != '.') return false;
  std::string_view tail = name.substr(name.size() - kStagingRandom);
  if (!std::ranges::all_of(tail, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) return false;
  return name.substr(0, name.size() - kStagingRandom).ends_with(kStagingMarker);
}

// A sweep and a new staging file of this process never meet between the
// file's creation and its lock.
std::mutex& staging_mutex() {
  // A function-local static is built once, on first call, even with several threads.
  static std::mutex mutex;
  return mutex;
}

AppError errno_error(std::string_view what, const fs::path& path) {
  // errno is read before building the message, because the string work that follows may change it.
  const int number = errno;
  // The parent folder is what is checked for space, so the user is told which folder's disk is
  // full.
  return mark_full_disk(AppError::internal(std::string(what) + ": " + std::strerror(number)).context(path.string()),
                        path.parent_path(), number);
}

}  // namespace

// A folder whose statvfs fails counts as not full. f_bavail counts blocks free to ordinary
// accounts, so 200 blocks of 4096 bytes give 819200 bytes, under 1 MiB, and the disk counts as
// full.
bool no_space_left(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  constexpr unsigned long long kNearlyNothing = 1ull << 20;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < kNearlyNothing;
}

AppError mark_full_disk(AppError error, const fs::path& folder, int error_number) {
  if (error_number == ENOSPC || error_number == EDQUOT || no_space_left(folder)) error.on_full_disk(folder.string());
  return error;
}

// lstat does not follow links, so a link at the target is NotAFile rather than being judged by
// what it points to. A name made only of the extension, such as "/tmp/.xlsx", is BadName, since 5
// bytes is not more than 5.
std::optional<PathFault> output_path_fault(const std::string& path, std::string_view extension) {
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/' ||
      !ends_with_any_case(path, extension))
    return PathFault::BadName;
  fs::path target(path);
  if (target.filename().string().size() <= extension.size()) return PathFault::BadName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return PathFault::NotAFile;
  } else if (errno != ENOENT) {
    return PathFault::BadFolder;
  }
  // stat follows links here, so a parent that is a link to a folder is accepted.
  if (::stat(target.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PathFault::BadFolder;
  return std::nullopt;
}

PendingFile::PendingFile(fs::path path) : path_(std::move(path)) {}

// The moved-from object keeps an empty path and fd -1, so its destructor neither removes nor
// closes anything.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      published_(other.published_),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PendingFile::~PendingFile() {
  // The file is removed before its fd is closed, so the lock holds until the file is gone and no
  // sweep meets it unlocked. Errors are ignored, since a destructor has no way to report them.
  if (!published_ && !path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<PendingFile, int> PendingFile::beside(const fs::path& target) {
  // For the target /home/a/out.xlsx the pattern is /home/a/.out.xlsx.kestrova-XXXXXX.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + std::string(kStagingMarker) +
                                                 std::string(kStagingRandom, 'X')))
                            .string();
  // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer rather than
  // the string's own data.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The mutex stays held until after the flock, so a sweep in this process cannot see the new file
  // unlocked.
  std::lock_guard lock(staging_mutex());
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::flock(fd, LOCK_EX);
  PendingFile pending{fs::path(name.data())};
  pending.lock_fd_ = fd;
  return pending;
}

void remove_stale_staging(const fs::path& folder) {
  std::lock_guard lock(staging_mutex());
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!is_staging_name(entry.path().filename().string())) continue;
    struct stat st {};
    // Links, non-regular files and files of other owners are skipped, so the sweep removes only
    // regular staging files of this account.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    remove_unless_in_use(entry.path());
  }
}

bool remove_unless_in_use(const fs::path& file) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open of a FIFO from blocking. A file that
  // cannot be opened counts as not removed.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // Removed under our own lock: a writer that holds it is alive.
  bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(file.c_str()) == 0;
  ::close(fd);
  return removed;
}

Result<void> PendingFile::set_mode(mode_t mode) const {
  if (::chmod(path_.c_str(), mode) != 0) return std::unexpected(errno_error("chmod", path_));
  return {};
}

// A rename must never publish a file whose blocks are still only in memory.
Result<void> PendingFile::sync() const {
  // The file is opened again by path just to fsync it; the staging fd is kept only for its lock.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_error("open", path_));
  bool synced = ::fsync(fd) == 0;
  // errno is saved across close, so the error reported is fsync's and not close's.
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (!synced) return std::unexpected(errno_error("fsync", path_));
  return {};
}

Result<void> PendingFile::publish(const fs::path& target) {
  if (auto synced = sync(); !synced) return synced;
  // rename replaces the target in one step, so readers see either the old file or the whole new
  // one. published_ is set only on success, so after a failure the destructor still removes the
  // staging file.
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno_error("rename", target));
  published_ = true;
  return {};
}

Result<bool> PendingFile::publish_new(const fs::path& target) {
  if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  // RENAME_NOREPLACE makes the rename fail with EEXIST when the target exists, and that case
  // answers false instead of an error. The staging file then stays unpublished and is removed when
  // dropped.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    published_ = true;
    return true;
  }
  if (errno == EEXIST) return false;
  return std::unexpected(errno_error("rename", target));
}

std::expected<PendingFile, PathFault> prepare_output(const std::string& path, std::string_view extension) {
  if (auto fault = output_path_fault(path, extension)) return std::unexpected(*fault);
  remove_stale_staging(fs::path(path).parent_path());
  // The errno that beside() gives is dropped here; every failure to create the staging file
  // becomes BadFolder.
  auto pending = PendingFile::beside(path);
  if (!pending) return std::unexpected(PathFault::BadFolder);
  return std::move(*pending);
}

}  // namespace kv::files
