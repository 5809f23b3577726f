/*
 * Builds the single GTK window around a WebKit view whose storage and cache live under the data
 * directory, then governs what the view may do. Every navigation or new-window request goes
 * through judge_navigation with the current cloud address from the hooks. It is then loaded,
 * handed to the desktop's default handler, or dropped. Responses the view cannot display are
 * dropped rather than downloaded. Closing the window only hides it and calls the closed hook; the
 * destructor disconnects the handlers, then destroys and releases the widgets it holds.
 */
#include "shell/main_window.hpp"

#include <sys/stat.h>

#include "shell/gobject_ptr.hpp"
#include "shell/app_scheme.hpp"
#include "shell_context/navigation.hpp"
#include "log/log.hpp"

namespace kv::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "Kestrova";

// Returns a new reference that the caller owns. Errors from creating the directories are ignored,
// and the webview folder is limited to its owner before WebKit is pointed at it.
WebKitWebContext* new_web_context(const fs::path& data_dir) {
  fs::path base = data_dir / "webview";
  std::error_code ec;
  fs::create_directories(base / "cache", ec);
  ::chmod(base.c_str(), 0700);
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
  register_app_scheme(context);
  return context;
}

// Decodes each bundled PNG into a pixbuf and skips any that fails to load. Each pixbuf takes its
// own reference because it belongs to the loader, which is released at the end of each pass. The
// caller frees the list with g_object_unref.
GList* icon_list(const ShellContext& context) {
  GList* icons = nullptr;
  for (const auto& file : context.icons) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), file.bytes.data(), file.bytes.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr))
      continue;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
      icons = g_list_append(icons, g_object_ref(pixbuf));
  }
  return icons;
}

void size_and_place(GtkWindow* window, GtkWidget* view, const WindowSettings& settings) {
  gtk_window_set_title(window, std::string(settings.title).c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  // The minimum applies to the page's area, the window's inner size.
  gtk_widget_set_size_request(view, settings.min_width, settings.min_height);
  gtk_window_set_resizable(window, settings.resizable);
  if (settings.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(window);
}

}  // namespace

MainWindow::MainWindow(const ShellContext& context, const fs::path& data_dir, Hooks hooks, bool console_to_stdout)
    : hooks_(std::move(hooks)) {
  GObjectPtr<WebKitWebContext> web_context(new_web_context(data_dir));
  content_ = webkit_user_content_manager_new();
  GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", console_to_stdout ? TRUE : FALSE, nullptr));
  // Sinking the floating reference keeps the view alive after gtk_widget_destroy tears the window
  // down, until the destructor's final unref.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                                         "user-content-manager", content_, "settings",
                                                         settings.get(), nullptr)));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  // GTK holds toplevels itself; this extra reference pairs with the destructor's g_object_unref
  // after gtk_widget_destroy.
  window_ = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  size_and_place(window_, GTK_WIDGET(view_), context.window);
  GList* icons = icon_list(context);
  gtk_window_set_icon_list(window_, icons);
  // Also set as the default, so other windows of the process that set no icons, such as dialogs,
  // show the same ones.
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

MainWindow::~MainWindow() {
  // Handlers go first, so no signal emitted during destruction reaches this object while it is
  // being torn down.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(view_);
  g_object_unref(content_);
}

void MainWindow::show(const std::string& uri) {
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void MainWindow::bring_forward() {
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window stays until the shell is taken down; the loop ends now.
  auto* window = static_cast<MainWindow*>(self);
  gtk_widget_hide(GTK_WIDGET(window->window_));
  window->hooks_.closed();
  // TRUE stops GTK's default handler from destroying the window.
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  // Returning TRUE tells WebKit the decision was taken here; FALSE leaves it to WebKit's default
  // behaviour.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return static_cast<MainWindow*>(self)->decide_navigation(decision, false);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return static_cast<MainWindow*>(self)->decide_navigation(decision, true);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download: nothing is saved behind the user's back.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

bool MainWindow::decide_navigation(WebKitPolicyDecision* decision, bool new_window) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A click on a link or any user gesture counts as coming from the user.
  bool user_action = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                     webkit_navigation_action_is_user_gesture(action);
  // A request without a URI is judged as an empty string.
  switch (judge_navigation({uri ? uri : "", new_window, user_action}, hooks_.cloud_url())) {
    case Verdict::Load:
      webkit_policy_decision_use(decision);
      break;
    case Verdict::OpenOutside:
      open_outside(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case Verdict::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  // Each verdict has already settled the decision, so WebKit is never left to apply its default.
  return true;
}

void MainWindow::open_outside(const char* uri) {
  GError* raw = nullptr;
  // A failure is only logged; the caller ignores the navigation either way.
  if (!gtk_show_uri_on_window(window_, uri, GDK_CURRENT_TIME, &raw)) {
    GErrorPtr error(raw);
    log::warn(kLog, "no se pudo abrir {}: {}", uri, error ? error->message : "");
  }
}

}  // namespace kv::shell
