#pragma once
// The front end's files, embedded in the program and looked up by exact path.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/embedded.hpp"

namespace kv::assets {

struct Asset {
  std::string bytes;              // decoded in full on every request
  std::string_view content_type;  // by extension
};

// `path` is the exact table key ("/index.html"); no query string or fragment.
// Throws AppError when a stored stream does not decode (a broken build).
std::optional<Asset> find_asset(std::string_view path);
// By extension (html, js, css, json, woff, woff2, …); text types say UTF-8.
std::string_view content_type_for(std::string_view path);
std::span<const embedded::File> asset_files();

// The page's Content-Security-Policy, sent with every asset by the window and
// the test host alike: scripts only from the app's own files (no inline code,
// no handlers in attributes, no eval), so text that reaches the page can never
// run and call the back end.
std::string_view content_security_policy();

}  // namespace kv::assets
