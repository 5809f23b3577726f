#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "error/app_error.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/save_dialog.hpp"
#include "shell_context/navigation.hpp"

namespace kv::shell {
namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A failed command reaches the page as the JSON text {"error": text, "kind":
// word}: the page's script reads both (shell_context.cpp).
std::string failure_text(const Failure& failure) {
  return dump(json{{"error", failure.text}, {"kind", failure.kind}});
}

}  // namespace

Bridge::Bridge(Dispatcher& dispatcher, GtkWindow* parent, WebKitWebView* view, Trace trace)
    : dispatcher_(dispatcher), parent_(parent), view_(view), trace_(std::move(trace)) {}

Bridge::~Bridge() {
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  for (auto& [id, call] : pending_) {
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.js);
  }
}

void Bridge::attach(WebKitUserContentManager* content, const ShellContext& context) {
  content_ = content;
  std::string app_pages = std::string(kAppOrigin) + "/*";
  const char* allow[] = {app_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(context.bridge_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler(context.message_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), this);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->receive(value, reply);
  return TRUE;
}

std::uint64_t Bridge::hold(WebKitScriptMessageReply* reply, JSCValue* value, std::string command) {
  std::uint64_t id = next_id_++;
  pending_.emplace(id, Pending{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), std::move(command)});
  return id;
}

void Bridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the app's own pages may call; the handler itself is visible to any
  // page the view shows (the hosted address in cloud mode).
  const char* page = webkit_web_view_get_uri(view_);
  if (!page || !is_app_uri(page)) {
    webkit_script_message_reply_return_error_message(reply, "Origen no permitido");
    return;
  }
  json message;
  std::string kind, command;
  try {
    if (!jsc_value_is_string(value)) throw std::runtime_error("se esperaba texto JSON");
    GCharPtr text(jsc_value_to_string(value));
    message = parse_strict(text.get());
    if (!message.is_object()) throw std::runtime_error("se esperaba un objeto");
    kind = message.value("kind", "");
    if (kind == "invoke") command = message.at("cmd").get<std::string>();
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, fmt::format("Mensaje inválido: {}", e.what()).c_str());
    return;
  }
  if (kind == "invoke") {
    json args = message.contains("args") ? std::move(message["args"]) : json::object();
    std::uint64_t id = hold(reply, value, command);
    invoke(id, std::move(command), std::move(args));
  } else if (kind == "saveDialog") {
    save_dialog(hold(reply, value, {}), message.contains("options") ? message["options"] : json::object());
  } else {
    webkit_script_message_reply_return_error_message(reply, "Mensaje inválido");
  }
}

void Bridge::invoke(std::uint64_t id, std::string command, json args) {
  if (args.is_null()) args = json::object();
  // Workers answer too: the answer crosses to the window thread, and only
  // if the bridge still exists there.
  std::weak_ptr<Bridge> self = weak_from_this();
  Reply reply{
      // Written out where it was made: a whole stock list is megabytes of
      // text, which the window's thread would otherwise stop to write.
      .ok = [self, id](json value) {
        on_main_thread([self, id, text = dump(value)] {
          if (auto bridge = self.lock()) bridge->resolve(id, text);
        });
      },
      .fail = [self, id](Failure failure) {
        on_main_thread([self, id, failure = std::move(failure)] {
          if (auto bridge = self.lock()) bridge->reject(id, failure);
        });
      },
  };
  try {
    if (!dispatcher_.dispatch(command, std::move(args), std::move(reply)))
      reject(id, {fmt::format("Command {} not found", command), {}});
  } catch (const std::exception& e) {
    // Nothing may unwind into WebKit's C frames; the page gets the error text.
    reject(id, {into_invoke_error(from_exception(e)), {}});
  }
}

void Bridge::save_dialog(std::uint64_t id, const json& options) {
  std::weak_ptr<Bridge> self = weak_from_this();
  ask_save_path(parent_, options, [self, id](std::optional<std::string> path) {
    if (auto bridge = self.lock()) bridge->resolve(id, dump(path ? json(*path) : json(nullptr)));
  });
}

// The answer goes as its JSON text, read by the page itself: a value built
// here would be read, then copied over to the page's process piece by piece.
void Bridge::resolve(std::uint64_t id, const std::string& text) {
  auto call = pending_.extract(id);
  if (call.empty()) return;
  auto& [reply, js, command] = call.mapped();
  if (!command.empty()) trace_.command(command, true, text);
  GObjectPtr<JSCValue> result(jsc_value_new_string(js, text.c_str()));
  webkit_script_message_reply_return_value(reply, result.get());
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

void Bridge::reject(std::uint64_t id, const Failure& failure) {
  auto call = pending_.extract(id);
  if (call.empty()) return;
  auto& [reply, js, command] = call.mapped();
  if (!command.empty()) trace_.command(command, false, failure.text);
  webkit_script_message_reply_return_error_message(reply, failure_text(failure).c_str());
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

}  // namespace kv::shell
