#pragma once
// config.json: how to reach the database, the language used before login and
// the installation's identity. Written whole, through a temporary file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace kv {

enum class ConfigMode { Embedded, Server, Cloud };

std::string_view mode_text(ConfigMode mode);

struct DbConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string admin_user;
  std::string admin_password;
};

struct AppConfig {
  ConfigMode mode = ConfigMode::Embedded;
  DbConfig db;
  std::string cloud_url;
  std::string locale;
  std::string installation_id;
  // The built-in cluster's own connection while another mode is configured,
  // so that coming back to it opens the local database again.
  std::optional<DbConfig> embedded_db;
};

inline constexpr std::string_view kDefaultCloudUrl = "https://app.kestrova.com";

AppConfig default_config();
// KV_PG_PORT moves the private cluster only: a server's saved port stays.
void apply_port_env(AppConfig& config);
// `bytes` bytes from the system's secure generator, as lower-case hex.
std::string random_secret_hex(std::size_t bytes = 24);
std::string new_installation_id();

// Parses the text of config.json (object or array form); throws
// std::runtime_error naming the offending key or value.
AppConfig parse_config(std::string_view text);
std::string serialize_config(const AppConfig& config);

// Why config.json did not give a configuration. `detail` says why the file
// cannot be read or where its text is wrong (line and column, or the key),
// never what it holds: its passwords must reach no screen and no log.
struct ConfigFault {
  enum class Kind {
    Unreadable,  // there, but not a file that can be read
    Empty,
    Invalid,
    NotSaved,  // missing, and the new one could not be written
  };
  Kind kind;
  std::string detail;
  // Where the text stops being JSON (1-based); 0 when the fault is not there.
  std::size_t line = 0;
  std::size_t column = 0;
  // The system's error number when the file cannot be read.
  int system_error = 0;
};

// The file's configuration (a missing file is created with the defaults),
// with KV_PG_PORT applied.
std::expected<AppConfig, ConfigFault> load_config_or_fault(const std::filesystem::path& path);
// The same, its fault as the log reads it ("leyendo <path>: …",
// "config.json inválido en <path>: …").
Result<AppConfig> load_config(const std::filesystem::path& path);
AppError config_fault_error(const std::filesystem::path& path, const ConfigFault& fault);
Result<void> save_config(const AppConfig& config, const std::filesystem::path& path);

}  // namespace kv
