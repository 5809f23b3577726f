#pragma once
// Backups of the embedded database: custom-format dumps named
// "kestrova-YYYYmmdd-HHMMSS.backup" in the backups folder. Once per program
// start, shortly after a successful boot, a dump is made when the newest one
// is older than 20 hours; the 14 newest are kept.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "state/config.hpp"
#include "state/runtime.hpp"

namespace kv {

class AppState;

inline constexpr std::chrono::seconds kAutoBackupDelay{120};
inline constexpr std::chrono::seconds kAutoBackupMaxAge{72000};
inline constexpr std::size_t kBackupsKept = 14;

struct BackupFile {
  std::filesystem::file_time_type modified;
  std::filesystem::path path;
};

// The files whose extension is exactly ".backup", in directory order;
// unreadable entries are skipped; nothing when the folder cannot be read.
std::optional<std::vector<BackupFile>> list_backups(const std::filesystem::path& dir);

// "kestrova-" + the shop's local time (UTC − 4 h) + ".backup".
std::string backup_file_name(std::chrono::system_clock::time_point now);

// Dumps into `part`, a file of the backups folder that is not a backup yet;
// the file stays locked while the dump runs, so that a start meanwhile
// tells it from the leftover of a dump that was cut short.
Result<void> dump_into_part_file(const std::filesystem::path& bin, const DbConfig& db,
                                 const std::filesystem::path& part);

// Removes what dumps cut short (killed, power cut) left in the backups
// folder: every "*.part" that no running dump holds.
void remove_interrupted_backups(const std::filesystem::path& dir);

// Dumps into a temporary name beside `target` and renames it into place only
// when the dump succeeded, so a failed dump never looks like a backup.
Result<void> dump_to_backup_file(const std::filesystem::path& bin, const DbConfig& db,
                                 const std::filesystem::path& target);

// Dumps into `dir` under backup_file_name(now), never replacing a file that
// is there (another backup of the same second): then "-2", "-3"… is added
// before the extension. Answers the file written.
Result<std::filesystem::path> dump_to_new_backup(const std::filesystem::path& bin, const DbConfig& db,
                                                 const std::filesystem::path& dir,
                                                 std::chrono::system_clock::time_point now);

struct AutoBackupJob {
  std::filesystem::path backups;
  std::filesystem::path bin;
  DbConfig db;
  std::function<void()> finished;  // optional; called when a started run has ended (tests)
};

// Steps after the delay: age test, dump, retention. Reports only to the log.
void run_auto_backup(Runtime& runtime, const AutoBackupJob& job);
// Waits `delay` on a timer of the run time, then runs the job once.
void start_auto_backup(Runtime& runtime, AutoBackupJob job, std::chrono::steady_clock::duration delay = kAutoBackupDelay);

// The action the boot runs after a successful embedded start: the automatic
// backup, after `delay`.
std::function<void(AppState&, Runtime&)> auto_backup_after_boot(
    std::chrono::steady_clock::duration delay = kAutoBackupDelay);

}  // namespace kv
