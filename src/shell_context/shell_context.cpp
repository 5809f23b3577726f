#include "shell_context/shell_context.hpp"

#include "shell_context/navigation.hpp"

namespace kv::shell {
namespace {

// The page's one way to the shell: a frozen global with the command call and
// the save-file dialog. Messages and answers travel as JSON text, so what
// JSON cannot carry is dropped or refused here rather than lost on the way;
// a rejection is an Error with the text and, for a refusal of something
// already recorded or done, its `kind`.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (location.protocol !== 'kestrova:' || '__KV_SHELL__' in window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kestrova;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const asText = (e) => (e !== null && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  // A failed command comes as {"error": text, "kind": word}; the shell's own
  // refusals as bare text.
  const failure = (e) => {
    const text = asText(e);
    let body = null;
    try { body = parse(text); } catch (_) { /* bare text */ }
    if (body === null || typeof body !== 'object' || typeof body.error !== 'string') return new Error(text);
    const error = new Error(body.error);
    if (body.kind) error.kind = String(body.kind);
    return error;
  };
  const call = (message) => new Promise((resolve) => resolve(post(stringify(message))))
    .then((text) => parse(text), (e) => { throw failure(e); });
  const shell = Object.freeze({
    invoke: (cmd, args) => call({ kind: 'invoke', cmd: String(cmd), args: args == null ? {} : args }),
    saveDialog: (options) => call({ kind: 'saveDialog', options: options == null ? {} : options }),
  });
  Object.defineProperty(window, '__KV_SHELL__', { value: shell, enumerable: false, configurable: false, writable: false });
})();
)JS";

}  // namespace

ShellContext build_shell_context() {
  ShellContext context;
  context.identity = {
      .product_name = "Kestrova",
      .version = KV_VERSION,
      .description = "Kestrova — punto de venta e inventario de escritorio",
      .identifier = "com.kestrova.desktop",
      .package_name = "kestrova",
  };
  context.window = {
      .label = "main",
      .start_page = "index.html",
      .title = "Kestrova",
      .width = 1280,
      .height = 820,
      .min_width = 1024,
      .min_height = 680,
      .maximized = true,
      .centered = true,
      .resizable = true,
  };
  context.bridge_script = kBridgeScript;
  context.message_handler = "kestrova";
  context.assets = embedded::assets();
  context.icons = embedded::icons();
  return context;
}

std::string start_uri(const ShellContext& context) {
  return std::string(kAppOrigin) + "/" + std::string(context.window.start_page);
}

}  // namespace kv::shell
