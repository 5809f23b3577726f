/*
 * Holds the process's shared state with one lock per field. Getters copy their value under a
 * shared lock and setters replace it under an exclusive one, so callers always work on copies.
 * Configuration changes are refused while a config fault is set. Status changes reach a watcher
 * after they are stored, and retry_start reruns the boot through the callback given to
 * set_start_again.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <mutex>

#include "i18n/catalogues.hpp"

namespace kv {

// Every path sits directly in the data folder: under("/var/kv") gives /var/kv/pgdata,
// /var/kv/logs, /var/kv/backups and /var/kv/config.json.
AppPaths AppPaths::under(const std::filesystem::path& data_dir) {
  return AppPaths{data_dir, data_dir / "pgdata", data_dir / "logs", data_dir / "backups", data_dir / "config.json"};
}

// Exact string match by linear search, so an empty permission list grants nothing.
bool Session::has_permission(std::string_view key) const {
  return std::find(permissions.begin(), permissions.end(), key) != permissions.end();
}

// member_roles is left out and never reaches the JSON; an absent org_rnc is written as null.
json to_json(const Session& s) {
  json out = json::object();
  out["user_id"] = s.user_id;
  out["name"] = s.name;
  out["email"] = s.email;
  out["org_id"] = s.org_id;
  out["org_name"] = s.org_name;
  out["org_rnc"] = json_or_null(s.org_rnc);
  out["store_id"] = s.store_id;
  out["store_name"] = s.store_name;
  out["locale"] = s.locale;
  out["permissions"] = s.permissions;
  out["settings"] = s.settings;
  out["is_owner"] = s.is_owner;
  return out;
}

AppState::AppState(AppPaths paths, AppConfig config)
    : paths_(std::move(paths)), config_(std::move(config)), status_(StartupStatus::make("starting", "Iniciando…")) {}

AppConfig AppState::config() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

Result<void> AppState::update_config(const std::function<void(AppConfig&)>& change) {
  std::unique_lock lock(config_mutex_);
  if (config_fault_) return std::unexpected(*config_fault_);
  // The change is made on a copy, so a failed save leaves config_ exactly as it was.
  AppConfig next = config_;
  change(next);
  auto saved = save_config(next, paths_.config_file);
  if (saved) config_ = std::move(next);
  return saved;
}

void AppState::set_config_fault(AppError fault) {
  std::unique_lock lock(config_mutex_);
  config_fault_ = std::move(fault);
}

std::optional<AppError> AppState::config_fault() const {
  std::shared_lock lock(config_mutex_);
  return config_fault_;
}

void AppState::config_repaired(AppConfig config) {
  std::unique_lock lock(config_mutex_);
  config_ = std::move(config);
  config_fault_.reset();
}

// Unlike config_repaired, this leaves any config fault in place, so update_config stays refused.
void AppState::replace_config(AppConfig config) {
  std::unique_lock lock(config_mutex_);
  config_ = std::move(config);
}

Result<void> AppState::remember_locale(const std::string& locale) {
  auto saved = update_config([&](AppConfig& config) { config.locale = locale; });
  // This branch is also reached when update_config refused because of a config fault: the locale
  // then changes in memory and config.json stays untouched.
  if (!saved) {
    std::unique_lock lock(config_mutex_);
    config_.locale = locale;
  }
  return saved;
}

StartupStatus AppState::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void AppState::set_status(StartupStatus status) {
  std::function<void(const StartupStatus&)> watcher;
  {
    std::unique_lock lock(status_mutex_);
    status_ = status;
    watcher = status_watcher_;
  }
  // The watcher is copied under the lock and called after the lock is released, so a watcher that
  // reads status() does not deadlock.
  if (watcher) watcher(status);
}

void AppState::watch_status(std::function<void(const StartupStatus&)> watcher) {
  std::unique_lock lock(status_mutex_);
  status_watcher_ = std::move(watcher);
}

void AppState::set_start_again(std::function<void()> again) {
  std::unique_lock lock(status_mutex_);
  start_again_ = std::move(again);
}

bool AppState::retry_start() {
  std::function<void()> again;
  std::function<void(const StartupStatus&)> watcher;
  const StartupStatus starting = StartupStatus::make("starting", "Iniciando…");
  {
    // Failed → starting in one step: a second retry finds the start running.
    std::unique_lock lock(status_mutex_);
    // A ready or still-running start is not failed, and with no callback there is nothing to
    // rerun; both return false and leave the status unchanged.
    if (!status_.failed || !start_again_) return false;
    status_ = starting;
    again = start_again_;
    watcher = status_watcher_;
  }
  // Called outside the lock: the watcher sees "starting" first, then again() runs on this thread,
  // and the call returns only when it does.
  if (watcher) watcher(starting);
  again();
  return true;
}

std::optional<std::filesystem::path> AppState::pg_bin() const {
  std::shared_lock lock(pg_bin_mutex_);
  return pg_bin_;
}

void AppState::set_pg_bin(std::filesystem::path bin) {
  std::unique_lock lock(pg_bin_mutex_);
  pg_bin_ = std::move(bin);
}

std::shared_ptr<db::Pool> AppState::pool() const {
  std::shared_lock lock(pool_mutex_);
  return pool_;
}

void AppState::set_pool(std::shared_ptr<db::Pool> pool) {
  std::unique_lock lock(pool_mutex_);
  pool_ = std::move(pool);
}

AppState::StatusProbe AppState::status_probe(const std::function<StatusProbe()>& start) {
  std::lock_guard lock(status_probe_mutex_);
  // wait_for(0) only polls. A probe still running is shared, while a finished one, or none yet,
  // makes start() begin a fresh one, so a later ask gets no stale result.
  const bool under_way =
      status_probe_.valid() && status_probe_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (!under_way) status_probe_ = start();
  return status_probe_;
}

std::optional<Session> AppState::current_session() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}

void AppState::set_session(std::optional<Session> session) {
  std::unique_lock lock(session_mutex_);
  session_ = std::move(session);
}

std::optional<Session> AppState::take_session() {
  std::unique_lock lock(session_mutex_);
  std::optional<Session> taken;
  // The swap happens under the one lock, so two callers cannot both receive the same session.
  taken.swap(session_);
  return taken;
}

void AppState::set_session_locale(const std::string& locale) {
  std::unique_lock lock(session_mutex_);
  if (session_) session_->locale = locale;
}

// The session's language wins over the configured one. The two locks are taken one after the
// other, never together.
std::string AppState::locale() const {
  {
    std::shared_lock lock(session_mutex_);
    if (session_) return session_->locale;
  }
  std::shared_lock lock(config_mutex_);
  return config_.locale;
}

Result<Session> AppState::session() const {
  if (auto s = current_session()) return *s;
  // There is no session to take a language from, so the configured one words the error.
  return std::unexpected(i18n::user_error(config().locale, "auth.session_expired"));
}

Result<Session> AppState::require_permission(const std::vector<std::string>& any_of) const {
  auto s = session();
  if (!s) return s;
  // Any one key is enough; an empty list always ends in common.forbidden, in the session's
  // language.
  for (const auto& key : any_of)
    if (s->has_permission(key)) return s;
  return std::unexpected(i18n::user_error(s->locale, "common.forbidden"));
}

Result<std::shared_ptr<db::Pool>> AppState::db() const {
  // Worded through locale(), so the message follows the session's language when someone is logged
  // in.
  if (auto p = pool()) return p;
  return std::unexpected(i18n::user_error(locale(), "common.db_not_ready"));
}

}  // namespace kv
