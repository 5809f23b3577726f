#include "startup/entry.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "i18n/catalogues.hpp"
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

// What is wrong with a config.json that is there but did not load, in the
// words the start's stop shows.
AppError unreadable_config(const std::filesystem::path& file, const AppError& loaded, std::string_view lang) {
  std::error_code ec;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cause;
  if (!std::filesystem::is_regular_file(file, ec) || !in.is_open()) cause = i18n::t(lang, "setup.config_unreadable");
  else if (text.find_first_not_of(" \t\r\n") == std::string::npos) cause = i18n::t(lang, "setup.config_empty");
  else cause = i18n::t_with(lang, "setup.config_invalid", {{"detail", loaded.root_cause()}});
  return AppError::user(i18n::t_with(lang, "setup.config_damaged", {{"file", file.string()}, {"cause", cause}}));
}

std::shared_ptr<AppState> assemble_state(const AppPaths& paths) {
  auto loaded = load_config(paths.config_file);
  if (loaded) return std::make_shared<AppState>(paths, std::move(*loaded));
  // Defaults in memory only: the broken file stays on disk as it is, and a
  // file that is there stops the boot (its passwords are not these).
  log::error("Kestrova", "config: {}", loaded.error().full_text());
  auto state = std::make_shared<AppState>(paths, default_config());
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(paths.config_file, ec)))
    state->set_config_fault(unreadable_config(paths.config_file, loaded.error(), state->config().locale));
  return state;
}

std::variant<int, std::shared_ptr<AppState>> start_process() {
  auto opened = open_process();
  if (auto* code = std::get_if<int>(&opened)) return *code;
  return assemble_state(std::get<AppPaths>(opened));
}

}  // namespace kv
