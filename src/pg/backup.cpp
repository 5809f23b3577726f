/*
 * Makes database dumps with run_pg_dump into a ".part" file held under an exclusive flock, then
 * publishes the file under its ".backup" name, so a dump that is cut short never shows as a
 * backup. remove_interrupted_backups relies on that lock to tell a running dump's part file from a
 * leftover. The automatic path runs once, after a delay on the runtime's timer: it checks the
 * newest backup's age, runs the dump on a blocking worker and waits for it, logs the outcome, then
 * keeps only the kBackupsKept newest files.
 */
#include "pg/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "db/shop_time.hpp"
#include "files/output_file.hpp"
#include "pg/cluster.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"

namespace kv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "Kestrova::startup";

// A missing folder or one with no backups means a dump is due.
bool needs_backup(const fs::path& dir) {
  auto files = list_backups(dir);
  if (!files || files->empty()) return true;
  auto newest = std::ranges::max(*files, {}, &BackupFile::modified).modified;
  auto newest_sys = std::chrono::file_clock::to_sys(newest);
  auto now = std::chrono::system_clock::now();
  // A newest file stamped later than now also counts as due; otherwise the age test below would
  // hold back dumps until the clock caught up.
  if (newest_sys > now) return true;
  // Example: a newest file 21 h old is 75600 s, more than 72000, so a dump is made; one 19 h old
  // is not.
  return std::chrono::floor<std::chrono::seconds>(now - newest_sys) > kAutoBackupMaxAge;
}

void log_outcome(const std::function<Result<void>()>& dump, Runtime& runtime) {
  try {
    // Waits for the dump's result. Failures and exceptions reach only the log and are never passed
    // to the caller.
    auto done = runtime.blocking(dump).get();
    if (done)
      log::info(kLogTarget, "respaldo automático hecho");
    else
      log::warn(kLogTarget, "respaldo automático falló: {}", done.error().full_text());
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "respaldo automático: {}", e.what());
  }
}

void keep_newest(const fs::path& dir) {
  auto files = list_backups(dir);
  if (!files) return;
  // Newest first. The sort is stable, so files with equal times keep directory order. Every file
  // from index kBackupsKept on is removed, and errors are ignored: with 16 files, the two oldest
  // go.
  std::ranges::stable_sort(*files, std::ranges::greater{}, &BackupFile::modified);
  for (std::size_t i = kBackupsKept; i < files->size(); ++i) {
    std::error_code ignored;
    fs::remove((*files)[i].path, ignored);
  }
}

// Holds an exclusive lock on a part file for as long as a dump writes it.
class PartFileLock {
 public:
  explicit PartFileLock(const fs::path& part)
      : fd_(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    // Waits until no one else holds the file; the lock lasts until fd_ is closed.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PartFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFileLock(const PartFileLock&) = delete;
  PartFileLock& operator=(const PartFileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<void> dump_into_part_file(const fs::path& bin, const DbConfig& db, const fs::path& part) {
  PartFileLock held(part);
  auto dumped = run_pg_dump(bin, db, part);
  if (dumped) return dumped;
  // pg_dump says why in its own words; the folder's free space tells it too.
  const bool says_full = dumped.error().full_text().find(std::strerror(ENOSPC)) != std::string::npos;
  return std::unexpected(files::mark_full_disk(std::move(dumped.error()), part.parent_path(), says_full ? ENOSPC : 0));
}

void remove_interrupted_backups(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".part") continue;
    // Logs only the files actually removed.
    if (files::remove_unless_in_use(entry.path()))
      log::info(kLogTarget, "respaldo interrumpido eliminado: {}", entry.path().filename().string());
  }
}

std::optional<std::vector<BackupFile>> list_backups(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<BackupFile> out;
  // A failed step ends the listing and keeps what was read; an entry whose time cannot be read is
  // skipped.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".backup") continue;
    std::error_code entry_ec;
    auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    out.push_back({modified, it->path()});
  }
  return out;
}

std::string backup_file_name(std::chrono::system_clock::time_point now) {
  // Shifts the instant by the shop offset and formats it as UTC, so the name shows the shop's wall
  // time whatever the process time zone. At UTC−4, 02:30:05 UTC gives 22:30:05 of the day before.
  std::time_t local = std::chrono::system_clock::to_time_t(now + kShopUtcOffset);
  std::tm parts{};
  gmtime_r(&local, &parts);
  return fmt::format("kestrova-{:04}{:02}{:02}-{:02}{:02}{:02}.backup", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

Result<void> dump_to_backup_file(const fs::path& bin, const DbConfig& db, const fs::path& target) {
  files::PendingFile partial(fs::path(target).concat(".part"));
  auto dumped = dump_into_part_file(bin, db, partial.path());
  if (!dumped) return dumped;
  auto published = partial.publish(target);
  if (!published) return std::unexpected(published.error().context("renombrando el respaldo"));
  return {};
}

Result<fs::path> dump_to_new_backup(const fs::path& bin, const DbConfig& db, const fs::path& dir,
                                    std::chrono::system_clock::time_point now) {
  const std::string name = backup_file_name(now);
  // The name without ".backup", so that "-n" can go before the extension.
  const std::string stem = name.substr(0, name.size() - std::string_view(".backup").size());
  fs::path first = dir / name;
  files::PendingFile partial(fs::path(first).concat(".part"));
  auto dumped = dump_into_part_file(bin, db, partial.path());
  if (!dumped) return std::unexpected(dumped.error());
  // Tries the plain name, then stem-2 up to stem-100. publish_new answering false means the name
  // is taken and the next one is tried; a publish error stops at once.
  for (int n = 1; n <= 100; ++n) {
    fs::path target = n == 1 ? first : dir / fmt::format("{}-{}.backup", stem, n);
    auto moved = partial.publish_new(target);
    if (!moved) return std::unexpected(moved.error().context("renombrando el respaldo"));
    if (*moved) return target;
  }
  return std::unexpected(AppError::internal("demasiados respaldos en el mismo segundo"));
}

void run_auto_backup(Runtime& runtime, const AutoBackupJob& job) {
  if (needs_backup(job.backups)) {
    auto now = std::chrono::system_clock::now();
    // The time is taken before the dump, so the name records when the dump started.
    log_outcome([&]() -> Result<void> {
      auto written = dump_to_new_backup(job.bin, job.db, job.backups, now);
      if (!written) return std::unexpected(written.error());
      return {};
    }, runtime);
    // Runs whether or not the dump succeeded.
    keep_newest(job.backups);
  }
}

void start_auto_backup(Runtime& runtime, AutoBackupJob job, std::chrono::steady_clock::duration delay) {
  // Holds runtime by reference, so the Runtime must outlive the timer. finished is called after
  // every run, even one that threw.
  runtime.after(delay, [&runtime, job = std::move(job)] {
    try {
      run_auto_backup(runtime, job);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "respaldo automático: {}", e.what());
    }
    if (job.finished) job.finished();
  });
}

std::function<void(AppState&, Runtime&)> auto_backup_after_boot(std::chrono::steady_clock::duration delay) {
  return [delay](AppState& state, Runtime& runtime) {
    auto bin = state.pg_bin();
    // Without the server's programs, no backup is scheduled.
    if (!bin) return;
    start_auto_backup(runtime, AutoBackupJob{state.paths().backups, *bin, state.config().db, {}}, delay);
  };
}

}  // namespace kv
