#pragma once
// Files written where a person chose, and files that must appear whole or
// not at all: the checks on a chosen path, and a pending file that takes its
// final name only once it is complete and on disk.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kv::files {

// Why a chosen path cannot take a new file.
enum class PathFault {
  BadName,    // not absolute, or no name before the wanted extension
  NotAFile,   // names a link, a folder or anything but a regular file
  BadFolder,  // the folder is missing, is no folder, or takes no new file
};

// The fault of `path` for a file ending in `extension` (".xlsx"; any case),
// or none when the path is fit: absolute, a name before the extension, in
// an existing folder, and naming nothing yet or a regular file.
std::optional<PathFault> output_path_fault(const std::string& path, std::string_view extension);

// A file being written. Removed when dropped, unless it took its final name.
class PendingFile {
 public:
  // Adopts `path`, which someone else creates (a child process).
  explicit PendingFile(std::filesystem::path path);
  // A new, empty file only its owner may read, hidden beside `target` under
  // a staging name of ours (".<name>.kestrova-XXXXXX") and locked while it
  // lives; the error number when the folder takes no new file.
  static std::expected<PendingFile, int> beside(const std::filesystem::path& target);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::filesystem::path& path() const { return path_; }

  // Gives the file `mode`.
  Result<void> set_mode(mode_t mode) const;
  // Flushes the file to disk and renames it over `target`. A link put at
  // `target` is replaced, never written through.
  Result<void> publish(const std::filesystem::path& target);
  // The same where nothing has `target`'s name yet: false, and nothing
  // replaced, when something has.
  Result<bool> publish_new(const std::filesystem::path& target);

 private:
  Result<void> sync() const;
  std::filesystem::path path_;
  bool published_ = false;
  int lock_fd_ = -1;  // beside(): held locked, so no sweep takes a file in use
};

// Removes the staging files of ours in `folder` that a process cut short
// (killed, power cut) left there: named by beside(), owned by this account,
// regular files, and locked by no living writer. Nothing else is touched.
void remove_stale_staging(const std::filesystem::path& folder);
// Removes `file` unless a writer holds its lock (flock); whether it went.
bool remove_unless_in_use(const std::filesystem::path& file);

// Whether the disk of `folder` is full for practical purposes (under 1 MiB
// left to ordinary accounts): a write there that failed failed for want of
// space, whatever message the writer gave.
bool no_space_left(const std::filesystem::path& folder);

// `error` marked as a full disk in `folder` when the error number says so
// (ENOSPC, EDQUOT) or the disk is full now.
AppError mark_full_disk(AppError error, const std::filesystem::path& folder, int error_number = 0);

// The checks of output_path_fault, then what earlier cut writes left in the
// folder goes (remove_stale_staging), then a pending file beside the path:
// BadFolder also when the folder takes no new file (closed to us, read-only,
// a system folder such as /proc).
std::expected<PendingFile, PathFault> prepare_output(const std::string& path, std::string_view extension);

}  // namespace kv::files
