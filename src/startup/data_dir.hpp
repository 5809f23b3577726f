#pragma once
// Where Kestrova keeps its data: the first usable of KV_DATA_DIR, the
// system-wide folder, the per-user folder, then the temporary folder.
#include <filesystem>
#include <vector>

namespace kv {

bool data_dir_usable(const std::filesystem::path& candidate);
std::vector<std::filesystem::path> data_dir_candidates();
std::filesystem::path choose_data_dir();
// Creates data_dir, logs and backups; the data directory is closed to others
// (the postgres account may only pass through when we run as root).
void lay_out_data_dir(const std::filesystem::path& data_dir);
bool running_as_root();

}  // namespace kv
