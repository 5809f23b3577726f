#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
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
#include "startup/data_dir.hpp"
#include "log/log.hpp"
#include "state/runtime.hpp"

namespace kv::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "Kestrova";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A fault that ends the program before its window runs.
struct Fatal {
  std::string what;
  std::string cause;
};

int report_fatal(const Fatal& fault) {
  std::fprintf(stderr, "%s: %s\n", fault.what.c_str(), fault.cause.c_str());
  return 101;
}

// The context is built once on a thread with a large stack, as the shell's
// generated context expects, and joined before the window exists.
std::expected<ShellContext, Fatal> build_context_on_big_stack() {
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
  if (rc != 0) return std::unexpected(Fatal{"unable to create thread with 8MiB stack", std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(Fatal{"el contexto generado de la aplicación falló durante su creación", job.error});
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

void paint_on_cpu_without_gpu() {
  std::error_code error;
  for (fs::directory_iterator node("/dev/dri", error), end; !error && node != end; node.increment(error))
    if (node->path().filename().string().starts_with("renderD")) return;
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

int run(std::shared_ptr<AppState> state, std::span<char* const> args) {
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  guint signal_sources[] = {g_unix_signal_add(SIGINT, on_stop_signal, nullptr),
                            g_unix_signal_add(SIGTERM, on_stop_signal, nullptr)};
  auto acquired = InstanceGuard::acquire(state->paths().data_dir);
  if (auto* handed = std::get_if<HandedOver>(&acquired)) {
    if (*handed == HandedOver::Raised) return 0;
    return report_fatal({"Kestrova ya está abierto con estos datos y no responde", state->paths().data_dir.string()});
  }
  auto guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(acquired));
  state->holds_instance_lock.store(true);
  remove_start_leftovers(state->paths().data_dir);

  // The setup step comes first: the database starts while the window is
  // built, instead of after it. A successful embedded boot starts the
  // automatic backup. A start that fails from here on lets the boot end and
  // stops the server it started.
  Runtime runtime;
  runtime.spawn([state, &runtime, dir = resource_dir()] { boot_task(state, runtime, dir, auto_backup_after_boot()); });
  auto give_up = [&](const Fatal& fault) {
    runtime.stop();
    stop_postgres(*state);
    return report_fatal(fault);
  };

  auto context = build_context_on_big_stack();
  if (!context) return give_up(context.error());
  g_set_prgname(std::string(context->identity.identifier).c_str());
  g_set_application_name(std::string(context->identity.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return give_up({"error al construir la aplicación", "no se pudo abrir la pantalla"});

  bool restart = false;
  Dispatcher dispatcher(state, runtime, ShellHooks{.restart = [&restart] {
                          on_main_thread([&restart] {
                            restart = true;
                            gtk_main_quit();
                          });
                        }});
  Trace trace = Trace::from_environment();
  auto window = std::make_unique<MainWindow>(
      *context, state->paths().data_dir,
      MainWindow::Hooks{.cloud_url = [state] { return cloud_url_of(*state); }, .closed = [] { gtk_main_quit(); }},
      trace.on());
  auto bridge = std::make_shared<Bridge>(dispatcher, window->window(), window->view(), trace);
  bridge->attach(window->content(), *context);
  guard->listen([&window] { window->bring_forward(); });
  window->show(start_uri(*context));
  if (!stop_requested) gtk_main();

  // With the window closed a later launch must not be sent to it: it waits
  // for this copy to end and opens its own. The window goes at once; then
  // the running tasks (the boot too) finish, so that no server they start is
  // left behind, and the server is stopped.
  guard->stop_listening();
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
