#include "launch/window_entry.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstring>
#include <expected>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "log/log.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/trace.hpp"
#include "shell_context/shell_context.hpp"

namespace kv::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A fault that ends the program before its window runs.
WindowEnd failed(std::string what, std::string cause) {
  return {.kind = WindowEnd::Kind::Failed, .what = std::move(what), .cause = std::move(cause)};
}

// The context is built once on a thread with a large stack, as the shell's
// generated context expects, and joined before the window exists.
std::expected<ShellContext, WindowEnd> build_context_on_big_stack() {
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
  if (rc != 0) return std::unexpected(failed("unable to create thread with 8MiB stack", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(failed("el contexto generado de la aplicación falló durante su creación", job.error));
  return std::move(*job.context);
}

// SIGINT and SIGTERM end the window like a close.
bool stop_requested = false;

gboolean on_stop_signal(gpointer) {
  stop_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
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

// SIGINT and SIGTERM are watched while the window runs. One that came
// before (the program noted it) ends the window as soon as its loop would run.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(bool signalled_before) {
    if (signalled_before) stop_requested = true;
  }
  ~StopSignalWatch() {
    for (guint source : sources_) g_source_remove(source);
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  guint sources_[2] = {g_unix_signal_add(SIGINT, on_stop_signal, nullptr),
                       g_unix_signal_add(SIGTERM, on_stop_signal, nullptr)};
};

// Each later launch brings the window forward once it is built.
guint watch_launches(launch::InstanceGuard& guard, MainWindow& window) {
  struct Watch {
    launch::InstanceGuard* guard;
    MainWindow* window;
  };
  int fd = guard.listen();
  if (fd < 0) return 0;
  return g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        watch->guard->answer_launches([watch] { watch->window->bring_forward(); });
        return G_SOURCE_CONTINUE;
      },
      new Watch{&guard, &window}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

WindowEnd run_window(WindowStart& start) {
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  const StopSignalWatch stop_signals(start.stop_signalled != 0);
  const auto& state = start.state;

  auto context = build_context_on_big_stack();
  if (!context) return context.error();
  g_set_prgname(std::string(context->identity.identifier).c_str());
  g_set_application_name(std::string(context->identity.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return failed("error al construir la aplicación", "no se pudo abrir la pantalla");

  bool restart = false;
  Dispatcher dispatcher(state, start.runtime, ShellHooks{.restart = [&restart] {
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
  const guint launches = watch_launches(start.guard, *window);
  window->show(start_uri(*context));
  if (!stop_requested) gtk_main();

  // With the window closed a later launch must not be sent to it: it waits
  // for this copy to end and opens its own. The window goes at once; the
  // program then lets its running tasks finish and stops the server.
  if (launches) g_source_remove(launches);
  start.guard.stop_listening();
  bridge.reset();
  window.reset();
  gdk_display_flush(gdk_display_get_default());
  WindowEnd ended;
  ended.kind = restart ? WindowEnd::Kind::Restart : WindowEnd::Kind::Closed;
  return ended;
}

}  // namespace
}  // namespace kv::shell

extern "C" [[gnu::visibility("default")]] kv::shell::WindowEnd kv_window_main(kv::shell::WindowStart& start) {
  return kv::shell::run_window(start);
}
