#pragma once
// The native save-file dialog the page asks for (reports, backups).
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "json/strict.hpp"

namespace kv::shell {

// `options`: {defaultPath, filters: [{name, extensions}]}, every part optional.
// `done` runs on the window thread with the chosen path, or nothing when the
// user cancels.
void ask_save_path(GtkWindow* parent, const json& options, std::function<void(std::optional<std::string>)> done);

}  // namespace kv::shell
