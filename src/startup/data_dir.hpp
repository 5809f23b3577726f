#pragma once
// Where Kestrova keeps its data: the first usable of KV_DATA_DIR, the
// system-wide folder, the per-user folder, then the temporary folder; but a
// candidate that holds a shop is taken whether usable or not.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/app_error.hpp"

namespace kv {

// Why the candidate takes no new file (created when missing), or none.
std::optional<std::error_code> data_dir_write_fault(const std::filesystem::path& candidate);
bool data_dir_usable(const std::filesystem::path& candidate);
// Whether the folder already holds a shop (its config.json or its cluster).
bool holds_shop(const std::filesystem::path& candidate);
std::vector<std::filesystem::path> data_dir_candidates();
std::filesystem::path choose_data_dir();
// The start's stop when the chosen folder holds a shop and cannot be written
// now: the folder and the cause (no space, read-only, no permission) in `lang`.
std::optional<AppError> data_dir_fault(const std::filesystem::path& data_dir, std::string_view lang);
// As root the server runs under the postgres account, which must pass every
// folder on the way to the data folder: when one is closed to it, the words
// naming it and what to choose instead.
std::optional<AppError> data_dir_closed_to_server(const std::filesystem::path& data_dir, std::string_view lang);
// The folder as the start uses it: absolute (a relative one is read against
// the working folder), without "." or ".." parts.
std::filesystem::path absolute_folder(const std::filesystem::path& given);
// Creates data_dir, logs and backups; the data directory is closed to others
// (the postgres account may only pass through when we run as root).
void lay_out_data_dir(const std::filesystem::path& data_dir);
// Removes what backups cut short left in the backups folder (parts, password
// files). Only a copy that holds the folder's instance lock calls it: another
// copy's backup may be writing there.
void remove_start_leftovers(const std::filesystem::path& data_dir);
bool running_as_root();

}  // namespace kv
