#pragma once
// config.json: how to reach the database, the language used before login and
// the installation's identity. Written whole, through a temporary file.
#include <cstddef>
#include <cstdint>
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
void apply_port_env(AppConfig& config);
// `bytes` bytes from the system's secure generator, as lower-case hex.
std::string random_secret_hex(std::size_t bytes = 24);
std::string new_installation_id();

// Parses the text of config.json (object or array form); throws
// std::runtime_error naming the offending key or value.
AppConfig parse_config(std::string_view text);
std::string serialize_config(const AppConfig& config);

Result<AppConfig> load_config(const std::filesystem::path& path);
Result<void> save_config(const AppConfig& config, const std::filesystem::path& path);

}  // namespace kv
