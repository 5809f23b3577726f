#pragma once
// The page's calls into the program: named commands and the save dialog,
// answered through WebKit's script-message replies on the window thread.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "commands/dispatch.hpp"
#include "shell/trace.hpp"
#include "shell_context/shell_context.hpp"

namespace kv::shell {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(Dispatcher& dispatcher, GtkWindow* parent, WebKitWebView* view, Trace trace);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Installs the page script and the message handler on the view's content.
  void attach(WebKitUserContentManager* content, const ShellContext& context);

 private:
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string command;  // for the trace; empty for dialogs
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void invoke(std::uint64_t id, std::string command, json args);
  void save_dialog(std::uint64_t id, const json& options);
  std::uint64_t hold(WebKitScriptMessageReply* reply, JSCValue* value, std::string command);
  // Exactly one answer per call; later ones are dropped. Window thread only.
  void resolve(std::uint64_t id, const std::string& text);
  void reject(std::uint64_t id, const Failure& failure);

  Dispatcher& dispatcher_;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* parent_;
  WebKitWebView* view_;
  Trace trace_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;
};

}  // namespace kv::shell
