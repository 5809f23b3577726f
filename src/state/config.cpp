/*
 * Reads, checks, creates and writes config.json. Loading starts at load_config_or_fault: a missing
 * file is filled with fresh defaults and saved. Any other path is read whole, parsed strictly in
 * object or positional array form and checked key by key, then KV_PG_PORT is applied. Every fault
 * becomes a ConfigFault whose detail names a key, a place or a system reason, never the file's
 * text. Saving writes a private temporary file beside the target, moves a damaged config.json
 * aside, then publishes the temporary file over the path.
 */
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
#include <utility>
#include <stdexcept>
#include <vector>

#include "files/output_file.hpp"
#include "json/strict.hpp"
#include "json/syntax_error.hpp"
#include "log/log.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

// The order of these keys is also each value's position in the array form.
constexpr std::array kConfigKeys = {"mode", "db", "cloud_url", "locale", "installation_id", "embedded_db"};
constexpr std::array kDbKeys = {"host", "port", "database", "user", "password", "admin_user", "admin_password"};

ConfigMode parse_mode(const json& v) {
  if (!v.is_string()) throw std::runtime_error("`mode`: se esperaba un texto");
  auto s = v.get<std::string>();
  if (s == "embedded") return ConfigMode::Embedded;
  if (s == "server") return ConfigMode::Server;
  if (s == "cloud") return ConfigMode::Cloud;
  // The value is not repeated: a message about the file never quotes it.
  throw std::runtime_error("`mode`: se esperaba uno de `embedded`, `server`, `cloud`");
}

std::string text_of(const json& v, std::string_view key) {
  if (!v.is_string()) throw std::runtime_error("`" + std::string(key) + "`: se esperaba un texto");
  return v.get<std::string>();
}

// Only integers from 0 to 65535 pass: 70000, -1, 5432.0 or "5432" all throw.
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
  // An array is read by position and may stop after `required` values; the values after it stay
  // null, the same as an absent key. In object form, keys that are not listed are never looked at.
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
  // Every key of db is required, so a db without admin_password fails and the error names that
  // key.
  auto f = fields(v, kDbKeys, kDbKeys.size(), "db");
  return DbConfig{text_of(f[0], "host"),  port_of(f[1]),          text_of(f[2], "database"),
                  text_of(f[3], "user"),  text_of(f[4], "password"), text_of(f[5], "admin_user"),
                  text_of(f[6], "admin_password")};
}

// The whole file, or the system's reason why not. Opened without waiting
// (a FIFO put in its place must not hang the start); only a regular file is read.
std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // A failed fstat keeps its errno. A folder gives EISDIR, and anything else that is not a regular
  // file, such as a FIFO or a device, gives EINVAL, so nothing is read from it.
  int fault = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  std::string text;
  char buf[16 * 1024];
  while (fault == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried, and a read of 0 bytes marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fault = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (fault != 0) return std::unexpected(std::error_code(fault, std::generic_category()));
  return text;
}

// Line and column (1-based) of the byte at `byte` (1-based) of `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // characters, not the bytes of one
    }
  }
  return {line, column};
}

// The parser's own words quote what it last read (a password cut short, say):
// only the place of the fault is kept.
ConfigFault parse_fault(std::string_view text, const std::exception& e) {
  // A syntax error keeps only its place. Any other exception comes from the key checks above,
  // whose messages name a key and never its value.
  if (const auto* syntax = dynamic_cast<const JsonSyntaxError*>(&e)) {
    auto [line, column] = line_and_column(text, syntax->byte);
    return ConfigFault{ConfigFault::Kind::Invalid, "error de sintaxis en la línea " + std::to_string(line) +
                                                       ", columna " + std::to_string(column), line, column};
  }
  return ConfigFault{ConfigFault::Kind::Invalid, e.what()};
}

std::string reason_text(const std::error_code& ec) {
  switch (ec.value()) {
    // These are words for the two codes that read_whole_file sets itself; other codes keep the
    // system's message.
    case EISDIR: return "es una carpeta";
    case EINVAL: return "no es un archivo";
    default: return ec.message();
  }
}

std::expected<AppConfig, ConfigFault> read_config_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    ConfigFault fault{ConfigFault::Kind::Unreadable, reason_text(text.error())};
    // The errno is kept apart from the words so that callers can tell a folder or a permission
    // fault from other faults.
    fault.system_error = text.error().value();
    return std::unexpected(fault);
  }
  // A file holding only spaces, tabs and line breaks counts as empty, not as invalid JSON.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos)
    return std::unexpected(ConfigFault{ConfigFault::Kind::Empty, "el archivo está vacío"});
  try {
    return parse_config(*text);
  } catch (const std::exception& e) {
    return std::unexpected(parse_fault(*text, e));
  }
}

// True when the file at `path` exists but is not a readable configuration.
bool is_damaged(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link. A link to nothing therefore counts as present, and then
  // as damaged because it cannot be read. A path that cannot even be examined counts as absent.
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  return !read_config_file(path);
}

// A damaged config.json may still hold the passwords of an existing cluster:
// keep it beside the new one instead of writing over it.
void keep_damaged(const fs::path& path) {
  if (!is_damaged(path)) return;
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  // The UTC time goes after ".damaged-" as year, month and day, a dash, then hours, minutes and
  // seconds.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", std::gmtime(&stamp));
  fs::path kept = path;
  kept += std::string(".damaged-") + buf;
  std::error_code ec;
  // A failed rename is not logged, and the save goes on.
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
  // The buffer holds two hex digits per byte plus the NUL that sodium_bin2hex writes, which
  // pop_back then drops: the default 24 bytes give 48 characters.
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
  // The output is 36 characters in 8-4-4-4-12 hex groups, plus the NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

AppConfig default_config() {
  // Each call draws new passwords and a new installation id, so two default configurations never
  // match.
  return AppConfig{ConfigMode::Embedded,
                   DbConfig{"127.0.0.1", 5499, "kestrova", "kvpos_app", random_secret_hex(), "kvpos",
                            random_secret_hex()},
                   std::string(kDefaultCloudUrl), "es", new_installation_id(), std::nullopt};
}

void apply_port_env(AppConfig& config) {
  const char* raw = std::getenv("KV_PG_PORT");
  if (!raw || config.mode != ConfigMode::Embedded) return;
  std::string_view v(raw);
  // One leading '+' is allowed, then only 1 to 5 digits up to 65535 count: "+6000" sets 6000,
  // while "70000", "-1" or "60 00" leave the port unchanged without a word.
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
  // A missing id gets a fresh one here, and it reaches the file only at the next save.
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
  // The output is always in object form, indented by two spaces. Non-ASCII text is written as it
  // is, and invalid UTF-8 is replaced instead of throwing.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<AppConfig, ConfigFault> load_config_or_fault(const fs::path& path) {
  struct stat st {};
  // Only a file that is not there is made anew; any other fault of the
  // path (a folder closed to us) is a file that cannot be read.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    AppConfig config = default_config();
    // For a new file the KV_PG_PORT port is saved into it; for a file read below, it is applied
    // only in memory.
    apply_port_env(config);
    if (auto saved = save_config(config, path); !saved)
      return std::unexpected(ConfigFault{ConfigFault::Kind::NotSaved, saved.error().full_text()});
    return config;
  }
  auto config = read_config_file(path);
  if (config) apply_port_env(*config);
  return config;
}

AppError config_fault_error(const fs::path& path, const ConfigFault& fault) {
  // An unreadable file gets a "leyendo" context, a file that could not be created carries only the
  // save error, and empty or invalid text is reported as an invalid config.json at the path.
  switch (fault.kind) {
    case ConfigFault::Kind::Unreadable: return AppError::internal(fault.detail).context("leyendo " + path.string());
    case ConfigFault::Kind::NotSaved: return AppError::internal(fault.detail);
    case ConfigFault::Kind::Empty:
    case ConfigFault::Kind::Invalid: break;
  }
  return AppError::internal(fault.detail).context("config.json inválido en " + path.string());
}

Result<AppConfig> load_config(const fs::path& path) {
  auto config = load_config_or_fault(path);
  if (!config) return std::unexpected(config_fault_error(path, config.error()));
  return std::move(*config);
}

Result<void> save_config(const AppConfig& config, const fs::path& path) {
  std::string text = serialize_config(config);
  fs::path tmp = path;
  // config.json becomes config.json.tmp, in the same folder as the target.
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
  // A failed close also fails the save, since a write error may only show at close.
  if (::close(fd) != 0) {
    int err = errno;
    return std::unexpected(files::mark_full_disk(AppError::internal(std::strerror(err)), path.parent_path(), err));
  }
  // A damaged file at the path is moved aside before the new one takes its place; a readable one
  // is not moved.
  keep_damaged(path);
  auto published = pending.publish(path);
  if (!published) return std::unexpected(published.error().context("guardando " + path.string()));
  return {};
}

}  // namespace kv
