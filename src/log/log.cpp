/*
 * Routes every log call through one shared file sink. install opens the file and swaps in a fresh
 * sink, logger_for hands out one cached spdlog logger per target that writes into it, and write
 * maps the program's levels onto spdlog's. All three share the registry under its mutex, so
 * install and uninstall can run while other threads log. With no sink installed, every lookup
 * gives null and records are dropped.
 */
#include "log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kv::log {
namespace {

// Writes our own line format; spdlog gives the thread-safe sink and loggers.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes over the file: the destructor closes it when the last logger holding this sink goes.
  explicit LineSink(std::FILE* file) : file_(file) {}
  ~LineSink() override { std::fclose(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    // err and critical print as ERROR, warn as WARN, and every lower level, debug and trace too,
    // as INFO.
    const char* word = msg.level >= spdlog::level::err ? "ERROR" : msg.level == spdlog::level::warn ? "WARN" : "INFO";
    std::string line = fmt::format("{:02}:{:02}:{:02} [{}] {}\n", utc.tm_hour, utc.tm_min, utc.tm_sec, word,
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed per line, so each record is in the file when the call returns.
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink;  // null: logging off
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.sink) return nullptr;
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  // Loggers made here share the one sink, so every target writes into the same file.
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(spdlog::level::info);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

// Private to the program's account, and closed in child processes (the
// server must not inherit it).
std::FILE* open_log(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);  // a log made by an older version was readable by all
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

bool install(const std::filesystem::path& file) {
  std::FILE* f = open_log(file);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Cached loggers hold the old sink; clearing them makes the next lookups pick up the new one.
  r.loggers.clear();
  r.sink = f ? std::make_shared<LineSink>(f) : nullptr;
  return f != nullptr;
}

void uninstall() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.loggers.clear();
  r.sink.reset();
}

void write(Level level, std::string_view target, std::string_view message) {
  auto logger = logger_for(target);
  if (!logger) return;
  auto lvl = level == Level::Error ? spdlog::level::err : level == Level::Warn ? spdlog::level::warn : spdlog::level::info;
  logger->log(lvl, "{}", message);
}

}  // namespace kv::log
