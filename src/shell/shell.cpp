#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "commands/dispatch.hpp"
#include "pg/backup.hpp"
#include "pg/cluster.hpp"
#include "shell/bridge.hpp"
#include "shell/instance_guard.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/trace.hpp"
#include "shell_context/shell_context.hpp"
#include "startup/boot.hpp"
#include "log/log.hpp"
#include "state/runtime.hpp"

namespace kv::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "Kestrova";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(cause.size()),
               cause.data());
  std::exit(101);
}

// The context is built once on a thread with a large stack, as the shell's
// generated context expects, and joined before the window exists.
ShellContext build_context_on_big_stack() {
  struct Job {
    std::optional<ShellContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* built = static_cast<Job*>(data);
        try {
          built->context = build_shell_context();
        } catch (const std::exception& e) {
          built->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("el contexto generado de la aplicación falló durante su creación", job.error);
  return std::move(*job.context);
}

// Where the program's own resources are (pg/bin beside it, when shipped).
std::optional<fs::path> resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

// SIGINT and SIGTERM end the window like a close. They are watched from the
// start, so one that comes before the loop runs ends it as soon as it runs.
bool stop_requested = false;

gboolean on_stop_signal(gpointer) {
  stop_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void restart_program(std::span<char* const> args) {
  log::info(kLog, "reiniciando Kestrova");
  log::uninstall();
  std::vector<char*> argv(args.begin(), args.end());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "no se pudo reiniciar Kestrova: %s\n", std::strerror(errno));
}

// Records of GLib, GTK and WebKit in this process go to app.log too (Info
// and above), and on to standard error as before.
GLogWriterOutput write_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view message, domain = "GLib";
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary values; ours are texts
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
  }
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) log::error(domain, "{}", message);
  else if (level & G_LOG_LEVEL_WARNING) log::warn(domain, "{}", message);
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) log::info(domain, "{}", message);
  return g_log_writer_default(level, fields, count, nullptr);
}

std::string cloud_url_of(const AppState& state) {
  AppConfig config = state.config();
  return config.mode == ConfigMode::Cloud ? config.cloud_url : std::string();
}

}  // namespace

int run(std::shared_ptr<AppState> state, std::span<char* const> args) {
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  guint signal_sources[] = {g_unix_signal_add(SIGINT, on_stop_signal, nullptr),
                            g_unix_signal_add(SIGTERM, on_stop_signal, nullptr)};
  auto guard = InstanceGuard::acquire(state->paths().data_dir);
  if (!guard) return 0;
  state->holds_instance_lock.store(true);

  ShellContext context = build_context_on_big_stack();
  g_set_prgname(std::string(context.identity.identifier).c_str());
  g_set_application_name(std::string(context.identity.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("error al construir la aplicación", "no se pudo abrir la pantalla");

  Runtime runtime;
  bool restart = false;
  Dispatcher dispatcher(state, runtime, ShellHooks{.restart = [&restart] {
                          on_main_thread([&restart] {
                            restart = true;
                            gtk_main_quit();
                          });
                        }});
  Trace trace = Trace::from_environment();
  auto window = std::make_unique<MainWindow>(
      context, state->paths().data_dir,
      MainWindow::Hooks{.cloud_url = [state] { return cloud_url_of(*state); }, .closed = [] { gtk_main_quit(); }},
      trace.on());
  auto bridge = std::make_shared<Bridge>(dispatcher, window->window(), window->view(), trace);
  bridge->attach(window->content(), context);
  guard->listen([&window] { window->bring_forward(); });

  // The setup step: the boot runs detached while the window shows its progress.
  // A successful embedded boot starts the automatic backup.
  runtime.spawn([state, &runtime, dir = resource_dir()] { boot_task(state, runtime, dir, auto_backup_after_boot()); });
  window->show(start_uri(context));
  if (!stop_requested) gtk_main();

  // The window goes at once; then the running tasks (the boot too) finish, so
  // that no server they start is left behind, and the server is stopped.
  for (guint source : signal_sources) g_source_remove(source);
  bridge.reset();
  window.reset();
  gdk_display_flush(gdk_display_get_default());
  runtime.stop();
  stop_postgres(*state);
  if (restart) restart_program(args);
  return 0;
}

}  // namespace kv::shell
