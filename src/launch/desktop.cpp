#include "launch/desktop.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launch/instance_guard.hpp"
#include "launch/window_entry.hpp"
#include "log/log.hpp"
#include "pg/backup.hpp"
#include "pg/cluster.hpp"
#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "state/runtime.hpp"

namespace kv::launch {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "Kestrova";

int report_fatal(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(cause.size()),
               cause.data());
  return 101;
}

// The program's folder: its window module and pg/bin (when shipped) are there.
std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

// SIGINT and SIGTERM end the program like closing its window. Until the
// window watches for them they are only noted, and the window, once loaded,
// ends at once; so the database the boot started is still stopped.
volatile std::sig_atomic_t stop_signalled = 0;

void note_stop_signal(int) { stop_signalled = 1; }

void note_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The window's entry in its module. The module stays loaded for the
// process's life: GTK cannot be unloaded.
std::expected<shell::WindowMain, std::string> load_window(const std::optional<fs::path>& dir) {
  if (!dir) return std::unexpected("no se encontró la carpeta del programa");
  const fs::path file = *dir / shell::kWindowModuleFile;
  // The module binds its own symbols now, so one missing fails here in words;
  // GTK's and WebKit's libraries bind theirs lazily, as when linked.
  void* module = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) return std::unexpected(std::string(::dlerror()));
  void* entry = ::dlsym(module, shell::kWindowMainSymbol);
  if (!entry) return std::unexpected(file.string() + ": " + ::dlerror());
  return reinterpret_cast<shell::WindowMain>(entry);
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

}  // namespace

void paint_on_cpu_without_gpu() {
  std::error_code error;
  for (fs::directory_iterator node("/dev/dri", error), end; !error && node != end; node.increment(error))
    if (node->path().filename().string().starts_with("renderD")) return;
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

int run_desktop(std::shared_ptr<AppState> state, std::span<char* const> args) {
  note_stop_signals();
  auto acquired = InstanceGuard::acquire(state->paths().data_dir);
  if (auto* handed = std::get_if<HandedOver>(&acquired)) {
    if (*handed == HandedOver::Raised) return 0;
    return report_fatal("Kestrova ya está abierto con estos datos y no responde", state->paths().data_dir.string());
  }
  auto guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(acquired));
  state->holds_instance_lock.store(true);
  remove_start_leftovers(state->paths().data_dir);

  // The setup step comes first: the database starts while the window's
  // libraries load and the window is built. A successful embedded boot
  // starts the automatic backup. A start that fails from here on lets the
  // boot end and stops the server it started.
  const auto dir = program_dir();
  Runtime runtime;
  runtime.spawn([state, &runtime, dir] { boot_task(state, runtime, dir, auto_backup_after_boot()); });
  auto end_program = [&] {
    runtime.stop();
    stop_postgres(*state);
  };

  auto window_main = load_window(dir);
  if (!window_main) {
    end_program();
    return report_fatal("error al construir la aplicación", "no se pudo cargar la ventana: " + window_main.error());
  }
  shell::WindowStart start{state, runtime, *guard, stop_signalled};
  const shell::WindowEnd ended = (*window_main)(start);
  // The window is gone; the running tasks (the boot too) finish, so that no
  // server they start is left behind, and the server is stopped.
  end_program();
  if (ended.kind == shell::WindowEnd::Kind::Failed) return report_fatal(ended.what, ended.cause);
  if (ended.kind == shell::WindowEnd::Kind::Restart) restart_program(args);
  return 0;
}

}  // namespace kv::launch
