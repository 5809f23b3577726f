#pragma once
// The one window: a GTK window holding the web view that shows the front end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell_context/shell_context.hpp"

namespace kv::shell {

class MainWindow {
 public:
  struct Hooks {
    std::function<std::string()> cloud_url;  // the hosted address in cloud mode, else empty
    std::function<void()> closed;            // the user closed the window
  };

  // Web storage persists under `data_dir`/webview.
  MainWindow(const ShellContext& context, const std::filesystem::path& data_dir, Hooks hooks, bool console_to_stdout);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }

  void show(const std::string& uri);
  // Un-minimises the window and gives it the focus.
  void bring_forward();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  bool decide_navigation(WebKitPolicyDecision* decision, bool new_window);
  void open_outside(const char* uri);

  Hooks hooks_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace kv::shell
