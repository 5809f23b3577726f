/*
 * Drives one self-test run: it loads the configuration, boots the database through the normal
 * startup sequence, runs the check suite, then shuts PostgreSQL down and checks that it really
 * stopped. Every exit path ends in write_selfcheck_report, so a config or boot failure still
 * leaves a log holding one counted failure. A suite error is recorded, but the shutdown and final
 * check still run.
 */
#include "selfcheck/selfcheck.hpp"

#include "pg/cluster.hpp"
#include "selfcheck/report.hpp"
#include "selfcheck/suite.hpp"
#include "startup/boot.hpp"

namespace kv {

using selfcheck::report_failure_line;
using selfcheck::report_line;

bool run_selfcheck(Runtime& runtime, AppPaths paths, const std::optional<std::filesystem::path>& resource_dir) {
  selfcheck::SelfcheckReport report;
  report_line(report, "== Kestrova selfcheck — datos en " + paths.data_dir.string() + " ==");

  auto config = load_config(paths.config_file);
  if (!config) {
    report_failure_line(report, "  ABORTADO (config): " + config.error().full_text());
    return selfcheck::write_selfcheck_report(paths.logs, report);
  }

  AppState state(paths, std::move(*config));
  if (auto booted = boot_sequence(state, runtime, resource_dir); !booted) {
    report_failure_line(report, "  ABORTADO (arranque): " + booted.error().full_text());
    // Boot may have started the server before failing, so it is stopped before returning.
    stop_postgres(state);
    return selfcheck::write_selfcheck_report(paths.logs, report);
  }

  if (auto ran = selfcheck::selfcheck_suite(state, runtime, report); !ran)
    report_failure_line(report, "  ABORTADO: " + ran.error().full_text());

  // The pool's connections go before the server they talk to.
  state.set_pool(nullptr);
  stop_postgres(state);
  auto bin = state.pg_bin();
  // When no binary path is known, the server counts as not running and the final check passes.
  bool running = bin && pg_is_running(*bin, paths.pgdata);
  selfcheck::check_bool(report, "PostgreSQL apagado al terminar", false, running);
  return selfcheck::write_selfcheck_report(paths.logs, report);
}

}  // namespace kv
