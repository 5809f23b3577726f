#include "startup/data_dir.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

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

bool data_dir_usable(const fs::path& candidate) {
  std::error_code ec;
  fs::create_directories(candidate, ec);
  if (ec) return false;
  fs::path probe = candidate / ".escritura";
  bool written = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ok";
    out.flush();
    written = static_cast<bool>(out);
  }
  fs::remove(probe, ec);
  return written;
}

std::vector<fs::path> data_dir_candidates() {
  std::vector<fs::path> out;
  if (auto v = env("KV_DATA_DIR")) out.emplace_back(*v);
  out.emplace_back("/var/lib/Kestrova");
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) out.push_back(fs::path(*xdg) / "Kestrova");
  else if (auto home = env("HOME"); home && !home->empty()) out.push_back(fs::path(*home) / ".local/share/Kestrova");
  return out;
}

fs::path choose_data_dir() {
  for (const auto& candidate : data_dir_candidates())
    if (data_dir_usable(candidate)) return candidate;
  return private_temp_dir();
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
  remove_leftover_password_files(data_dir / "backups");
}

}  // namespace kv
