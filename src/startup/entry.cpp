#include "startup/entry.hpp"

#include <cstdio>
#include <string_view>

#include "log/log.hpp"
#include "startup/data_dir.hpp"
#include "state/crypto.hpp"

namespace kv {

bool has_selfcheck_switch(std::span<char* const> args) {
  for (const char* arg : args)
    if (arg && std::string_view(arg) == "--selfcheck") return true;
  return false;
}

std::variant<int, AppPaths> open_process() {
  if (!crypto_init()) {
    std::fputs("Kestrova: libsodium failed to start\n", stderr);
    return 101;
  }
  auto data_dir = choose_data_dir();
  AppPaths paths = AppPaths::under(data_dir);
  lay_out_data_dir(data_dir);
  log::install(paths.logs / "app.log");
  log::info("Kestrova", "Kestrova " KV_VERSION " — datos en {}", data_dir.string());
  return paths;
}

std::shared_ptr<AppState> assemble_state(const AppPaths& paths) {
  auto loaded = load_config(paths.config_file);
  AppConfig config;
  if (loaded) {
    config = std::move(*loaded);
  } else {
    // Defaults in memory only: the broken file stays on disk as it is.
    log::error("Kestrova", "config: {}", loaded.error().full_text());
    config = default_config();
  }
  return std::make_shared<AppState>(paths, std::move(config));
}

std::variant<int, std::shared_ptr<AppState>> start_process() {
  auto opened = open_process();
  if (auto* code = std::get_if<int>(&opened)) return *code;
  return assemble_state(std::get<AppPaths>(opened));
}

}  // namespace kv
