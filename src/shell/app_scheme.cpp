/*
 * Serves the embedded front end through a custom WebKit URI scheme. Each request's URI is mapped
 * to a table path and looked up among the built-in assets. The reply is the asset's bytes, a
 * plain-text 404, or a plain-text 500. respond builds every reply the same way, with the content
 * type also sent as a header and the asset table's content security policy.
 */
#include "shell/app_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "assets/asset_table.hpp"
#include "error/app_error.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell_context/navigation.hpp"
#include "log/log.hpp"

namespace kv::shell {
namespace {

void respond(WebKitURISchemeRequest* request, unsigned status, const char* reason, std::string_view content_type,
             std::string body) {
  // The body moves to the heap, and the GBytes frees it when its last reference goes, so the
  // stream can still read it after respond returns.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  // The stream holds its own reference to the bytes, so this one is dropped once the length has
  // been read.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The same type as a header too, so the page's fetch() sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  std::string policy(assets::content_security_policy());
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A URI that app_table_path cannot map gives no path, and so a 404.
  auto path = app_table_path(uri ? uri : "");
  try {
    if (auto asset = path ? assets::find_asset(*path) : std::nullopt)
      return respond(request, 200, "OK", asset->content_type, std::move(asset->bytes));
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "No encontrado");
  } catch (const std::exception& e) {
    log::error("Kestrova::error", "{}: {}", uri ? uri : "", from_exception(e).full_text());
    respond(request, 500, "Internal Server Error", "text/plain; charset=utf-8", "Error interno");
  }
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registering the scheme as secure and CORS-enabled lets its pages run as a secure context and
  // fetch() from the same scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kv::shell
