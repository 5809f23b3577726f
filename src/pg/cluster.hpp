#pragma once
// The private PostgreSQL cluster under the data directory: finding the server
// programs, creating the cluster, starting, stopping and dumping it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "state/config.hpp"

namespace kv {
class AppState;

struct ClusterStart {
  bool created = false;  // this call ran initdb
  bool started = false;  // this call started the server (false: one was running)
};

Result<std::filesystem::path> locate_postgres(const std::optional<std::filesystem::path>& resource_dir);
std::optional<std::string> postgres_version(const std::filesystem::path& bin);
// Errors other than "not there" (permissions, I/O) are errors, never "absent".
Result<bool> pg_cluster_exists(const std::filesystem::path& pgdata);
// Whether a server accepts connections on the loopback port.
bool server_answers(std::uint16_t port);
bool pg_is_running(const std::filesystem::path& bin, const std::filesystem::path& pgdata);
Result<ClusterStart> ensure_and_start_postgres(const std::filesystem::path& bin, const std::filesystem::path& pgdata,
                                               const std::filesystem::path& logs, const std::string& admin_user,
                                               const std::string& admin_password, std::uint16_t port,
                                               std::string_view lang = "es");
// Stops the server only when this process started it.
void stop_postgres(AppState& state);
Result<void> run_pg_dump(const std::filesystem::path& bin, const DbConfig& db, const std::filesystem::path& output);

}  // namespace kv
