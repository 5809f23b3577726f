#pragma once
// The one application state of the process: paths, configuration, what the
// boot found and built, the logged-in session and the start-up status. Each
// mutable field has its own lock, held only to copy or replace a value; when
// two are held, the order is pool → session → config.
#include <atomic>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "state/config.hpp"

namespace kv {

namespace db {
class Pool;
}

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path pgdata;
  std::filesystem::path logs;
  std::filesystem::path backups;
  std::filesystem::path config_file;

  static AppPaths under(const std::filesystem::path& data_dir);
};

struct StartupStatus {
  std::string phase;
  std::string message;
  bool ready = false;
  bool failed = false;

  static StartupStatus make(std::string phase, std::string message) { return {std::move(phase), std::move(message)}; }
};

struct Session {
  std::int64_t user_id = 0;
  std::string name;
  std::string email;
  std::int64_t org_id = 0;
  std::string org_name;
  std::optional<std::string> org_rnc;
  std::int64_t store_id = 0;
  std::string store_name;
  std::string locale;
  std::vector<std::string> permissions;
  json settings = json::object();
  bool is_owner = false;
  // The member's role ids at login ("3,7"): every command checks them against
  // the database, so a role taken away ends the session (not in its JSON).
  // Every login has them; only a session put in place by hand lacks them.
  std::optional<std::string> member_roles;

  bool has_permission(std::string_view key) const;
};

json to_json(const Session& s);

class AppState {
 public:
  AppState(AppPaths paths, AppConfig config);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const AppPaths& paths() const { return paths_; }

  AppConfig config() const;
  // Changes the configuration and saves config.json while holding the write
  // lock, so two savers cannot interleave; the change stays only if saved.
  // Refused with the fault while config.json could not be read.
  Result<void> update_config(const std::function<void(AppConfig&)>& change);
  // config.json was there but could not be read: the boot stops with this,
  // and nothing is saved over the file (it holds the cluster's passwords).
  void set_config_fault(AppError fault);
  std::optional<AppError> config_fault() const;
  // config.json read again and sound: its record replaces the one in memory
  // and the fault is gone.
  void config_repaired(AppConfig config);
  void replace_config(AppConfig config);
  // Sets the language of the messages and saves it; when config.json cannot
  // be written the language still changes, in memory until the next save, and
  // the error says why.
  Result<void> remember_locale(const std::string& locale);

  StartupStatus status() const;
  void set_status(StartupStatus status);
  // Called with every new status, after it is stored (tests follow the boot).
  void watch_status(std::function<void(const StartupStatus&)> watcher);
  // How a failed start runs again; given by whoever started the boot.
  void set_start_again(std::function<void()> again);
  // Runs a failed start again, once however often it is asked: false when
  // the start has not failed (it runs, or it is ready).
  bool retry_start();

  std::optional<std::filesystem::path> pg_bin() const;
  void set_pg_bin(std::filesystem::path bin);
  // Held while `pg_ctl stop` runs, so the boot cannot swap the programs.
  std::shared_lock<std::shared_mutex> lock_pg_bin() const { return std::shared_lock(pg_bin_mutex_); }
  const std::optional<std::filesystem::path>& pg_bin_locked() const { return pg_bin_; }

  std::shared_ptr<db::Pool> pool() const;
  void set_pool(std::shared_ptr<db::Pool> pool);
  // The status's look at the database (whether a business exists): the one
  // under way, else the one `start` begins. A page that asks again and again
  // while the server is silent starts no pile of them.
  using StatusProbe = std::shared_future<Result<bool>>;
  StatusProbe status_probe(const std::function<StatusProbe()>& start);

  std::optional<Session> current_session() const;
  void set_session(std::optional<Session> session);
  // Clears the session and gives what it was, in one step.
  std::optional<Session> take_session();
  void set_session_locale(const std::string& locale);

  std::atomic<bool> pg_started_here{false};
  // This process holds the data folder's single-instance lock: an embedded
  // server found running there was left by an earlier run and is ours.
  std::atomic<bool> holds_instance_lock{false};
  // A restart of the embedded server is under way (one at a time).
  std::atomic<bool> server_recovering{false};

  // Guards: what every command goes through.
  std::string locale() const;
  Result<Session> session() const;
  // The session when it holds any one of the keys.
  Result<Session> require_permission(const std::vector<std::string>& any_of) const;
  Result<std::shared_ptr<db::Pool>> db() const;

 private:
  const AppPaths paths_;
  mutable std::shared_mutex config_mutex_;
  AppConfig config_;
  std::optional<AppError> config_fault_;
  mutable std::shared_mutex status_mutex_;
  StartupStatus status_;
  std::function<void(const StartupStatus&)> status_watcher_;
  std::function<void()> start_again_;
  mutable std::shared_mutex pg_bin_mutex_;
  std::optional<std::filesystem::path> pg_bin_;
  mutable std::shared_mutex pool_mutex_;
  std::shared_ptr<db::Pool> pool_;
  std::mutex status_probe_mutex_;
  StatusProbe status_probe_;
  mutable std::shared_mutex session_mutex_;
  std::optional<Session> session_;
};

}  // namespace kv
