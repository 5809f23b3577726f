/*
 * Opens a modal native Save dialog that asks before overwriting, seeded from the page's options
 * with a starting folder, a file name and extension filters. The caller's callback is moved to the
 * heap and bound to the response signal. In on_response it is taken back into a unique_ptr, called
 * once with the chosen filename or nothing, and freed after the dialog is released.
 */
#include "shell/save_dialog.hpp"

#include <filesystem>

#include "shell/gobject_ptr.hpp"

namespace kv::shell {
namespace fs = std::filesystem;
namespace {

using Done = std::function<void(std::optional<std::string>)>;

void suggest(GtkFileChooser* chooser, const json& options) {
  // By key, not through json's iterator, which GCC takes for maybe null (-Wnull-dereference).
  if (!options.is_object() || !options.contains("defaultPath")) return;
  const json& given = options["defaultPath"];
  if (!given.is_string() || given.get<std::string>().empty()) return;
  fs::path suggested = given.get<std::string>();
  // A bare file name goes to the user's documents, as a save dialog would.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  std::error_code ec;
  // For example, "report.pdf" opens in the documents folder when that exists, else in the home
  // folder; "/tmp/x/report.pdf" opens /tmp/x if it is a folder. Only the file name goes into the
  // name field.
  fs::path folder = suggested.has_parent_path()                        ? suggested.parent_path()
                    : documents && fs::is_directory(documents, ec) ? fs::path(documents)
                                                                       : fs::path(g_get_home_dir());
  if (fs::is_directory(folder, ec)) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
}

void add_filters(GtkFileChooser* chooser, const json& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (auto name = entry.find("name"); name != entry.end() && name->is_string())
      gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
    if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
      for (const auto& extension : *extensions)
        if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    // A null filename, or any response other than accept, such as cancelling, leaves the result
    // empty.
    if (file) chosen = file.get();
  }
  // The dialog is released before the callback runs, so the callback never sees it.
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

}  // namespace

void ask_save_path(GtkWindow* parent, const json& options, Done done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Guardar como", parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.is_object()) {
    suggest(chooser, options);
    add_filters(chooser, options);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace kv::shell
