#include "state/config.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "files/output_file.hpp"
#include "json/strict.hpp"
#include "log/log.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

constexpr std::array kConfigKeys = {"mode", "db", "cloud_url", "locale", "installation_id", "embedded_db"};
constexpr std::array kDbKeys = {"host", "port", "database", "user", "password", "admin_user", "admin_password"};

ConfigMode parse_mode(const json& v) {
  if (!v.is_string()) throw std::runtime_error("`mode`: se esperaba un texto");
  auto s = v.get<std::string>();
  if (s == "embedded") return ConfigMode::Embedded;
  if (s == "server") return ConfigMode::Server;
  if (s == "cloud") return ConfigMode::Cloud;
  throw std::runtime_error("`mode`: variante desconocida `" + s + "`, se esperaba una de `embedded`, `server`, `cloud`");
}

std::string text_of(const json& v, std::string_view key) {
  if (!v.is_string()) throw std::runtime_error("`" + std::string(key) + "`: se esperaba un texto");
  return v.get<std::string>();
}

std::uint16_t port_of(const json& v) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535)
    throw std::runtime_error("`port`: se esperaba un entero de 0 a 65535");
  return static_cast<std::uint16_t>(v.get<std::int64_t>());
}

// Object or array form; returns the values in key order (absent: null).
template <std::size_t N>
std::array<json, N> fields(const json& v, const std::array<const char*, N>& keys, std::size_t required,
                           std::string_view what) {
  std::array<json, N> out;
  if (v.is_array()) {
    if (v.size() < required || v.size() > N)
      throw std::runtime_error(std::string(what) + ": longitud de arreglo inválida " + std::to_string(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
  }
  if (!v.is_object()) throw std::runtime_error(std::string(what) + ": se esperaba un objeto");
  for (std::size_t i = 0; i < N; ++i) {
    auto it = v.find(keys[i]);
    if (it != v.end()) out[i] = *it;
    else if (i < required) throw std::runtime_error("falta el campo `" + std::string(keys[i]) + "`");
  }
  return out;
}

DbConfig parse_db(const json& v) {
  auto f = fields(v, kDbKeys, kDbKeys.size(), "db");
  return DbConfig{text_of(f[0], "host"),  port_of(f[1]),          text_of(f[2], "database"),
                  text_of(f[3], "user"),  text_of(f[4], "password"), text_of(f[5], "admin_user"),
                  text_of(f[6], "admin_password")};
}

// True when the file at `path` exists but is not a readable configuration.
bool is_damaged(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) return true;
  try {
    parse_config(s.str());
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// A damaged config.json may still hold the passwords of an existing cluster:
// keep it beside the new one instead of writing over it.
void keep_damaged(const fs::path& path) {
  if (!is_damaged(path)) return;
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", std::gmtime(&stamp));
  fs::path kept = path;
  kept += std::string(".damaged-") + buf;
  std::error_code ec;
  fs::rename(path, kept, ec);
  if (!ec) log::warn("Kestrova", "config.json dañado conservado como {}", kept.string());
}

}  // namespace

std::string_view mode_text(ConfigMode mode) {
  switch (mode) {
    case ConfigMode::Embedded: return "embedded";
    case ConfigMode::Server: return "server";
    case ConfigMode::Cloud: return "cloud";
  }
  return "embedded";
}

std::string random_secret_hex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  hex.pop_back();
  return hex;
}

std::string new_installation_id() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

AppConfig default_config() {
  return AppConfig{ConfigMode::Embedded,
                   DbConfig{"127.0.0.1", 5499, "kestrova", "kvpos_app", random_secret_hex(), "kvpos",
                            random_secret_hex()},
                   std::string(kDefaultCloudUrl), "es", new_installation_id(), std::nullopt};
}

void apply_port_env(AppConfig& config) {
  const char* raw = std::getenv("KV_PG_PORT");
  if (!raw) return;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 5) return;
  unsigned value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return;
  config.db.port = static_cast<std::uint16_t>(value);
}

AppConfig parse_config(std::string_view text) {
  json doc = parse_strict(text);
  auto f = fields(doc, kConfigKeys, 4, "config");
  AppConfig config{parse_mode(f[0]), parse_db(f[1]), text_of(f[2], "cloud_url"), text_of(f[3], "locale"), "", std::nullopt};
  config.installation_id = f[4].is_null() ? new_installation_id() : text_of(f[4], "installation_id");
  if (!f[5].is_null()) config.embedded_db = parse_db(f[5]);
  return config;
}

namespace {
json db_json(const DbConfig& d) {
  json db = json::object();
  db["host"] = d.host;
  db["port"] = d.port;
  db["database"] = d.database;
  db["user"] = d.user;
  db["password"] = d.password;
  db["admin_user"] = d.admin_user;
  db["admin_password"] = d.admin_password;
  return db;
}
}  // namespace

std::string serialize_config(const AppConfig& c) {
  json doc = json::object();
  doc["mode"] = mode_text(c.mode);
  doc["db"] = db_json(c.db);
  doc["cloud_url"] = c.cloud_url;
  doc["locale"] = c.locale;
  doc["installation_id"] = c.installation_id;
  if (c.embedded_db) doc["embedded_db"] = db_json(*c.embedded_db);
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<AppConfig> load_config(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    AppConfig config = default_config();
    apply_port_env(config);
    if (auto saved = save_config(config, path); !saved) return std::unexpected(saved.error());
    return config;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (!in && !in.eof())
    return std::unexpected(AppError::internal("no se pudo leer el archivo").context("leyendo " + path.string()));
  try {
    AppConfig config = parse_config(s.str());
    apply_port_env(config);
    return config;
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(e.what()).context("config.json inválido en " + path.string()));
  }
}

Result<void> save_config(const AppConfig& config, const fs::path& path) {
  std::string text = serialize_config(config);
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  files::PendingFile pending(tmp);
  // Private from the first byte: the file holds database passwords.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AppError::internal(std::strerror(errno)));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(files::mark_full_disk(AppError::internal(std::strerror(err)), path.parent_path(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    return std::unexpected(files::mark_full_disk(AppError::internal(std::strerror(err)), path.parent_path(), err));
  }
  keep_damaged(path);
  auto published = pending.publish(path);
  if (!published) return std::unexpected(published.error().context("guardando " + path.string()));
  return {};
}

}  // namespace kv
