#include "startup/entry.hpp"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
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

namespace {

// A whole stock list at 100,000 products is some 100 MB of rows and text
// for a moment. With an arena per worker, each growing a page at a time and
// handing its memory back after every answer, a third of that answer's time
// went to the allocator and page faults: two arenas that keep what they grew.
void keep_answer_memory() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace

std::variant<int, AppPaths> open_process() {
  keep_answer_memory();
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

namespace {

std::string config_fault_cause(const ConfigFault& fault, std::string_view lang) {
  switch (fault.kind) {
    case ConfigFault::Kind::Empty: return i18n::t(lang, "setup.config_empty");
    case ConfigFault::Kind::Unreadable:
      if (fault.system_error == EISDIR) return i18n::t(lang, "setup.config_is_folder");
      return i18n::t_with(lang, "setup.config_unreadable",
                          {{"detail", fault.system_error == EACCES || fault.system_error == EPERM
                                          ? i18n::t(lang, "setup.cause_no_read_permission")
                                          : fault.detail}});
    case ConfigFault::Kind::Invalid:
    case ConfigFault::Kind::NotSaved: break;
  }
  std::string detail = fault.line == 0 ? fault.detail
                                       : i18n::t_with(lang, "setup.config_at",
                                                      {{"line", std::to_string(fault.line)},
                                                       {"column", std::to_string(fault.column)}});
  return i18n::t_with(lang, "setup.config_invalid", {{"detail", detail}});
}

}  // namespace

AppError config_fault_words(const std::filesystem::path& file, const ConfigFault& fault, std::string_view lang) {
  return AppError::user(i18n::t_with(lang, "setup.config_damaged",
                                     {{"file", file.string()}, {"cause", config_fault_cause(fault, lang)}}));
}

std::shared_ptr<AppState> assemble_state(const AppPaths& paths) {
  auto loaded = load_config_or_fault(paths.config_file);
  if (loaded) return std::make_shared<AppState>(paths, std::move(*loaded));
  // Defaults in memory only: the broken file stays on disk as it is, and a
  // file that is there stops the boot (its passwords are not these).
  log::error("Kestrova", "config: {}", config_fault_error(paths.config_file, loaded.error()).full_text());
  auto state = std::make_shared<AppState>(paths, default_config());
  if (loaded.error().kind != ConfigFault::Kind::NotSaved)
    state->set_config_fault(config_fault_words(paths.config_file, loaded.error(), state->config().locale));
  return state;
}

std::variant<int, std::shared_ptr<AppState>> start_process() {
  auto opened = open_process();
  if (auto* code = std::get_if<int>(&opened)) return *code;
  return assemble_state(std::get<AppPaths>(opened));
}

}  // namespace kv
