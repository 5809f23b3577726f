#pragma once
// Where the window may go: its own pages, the hosted address in cloud mode,
// and links that the desktop's default handler opens. Nothing else.
#include <optional>
#include <string>
#include <string_view>

namespace kv::shell {

inline constexpr std::string_view kAppScheme = "kestrova";
inline constexpr std::string_view kAppOrigin = "kestrova://app";

// "scheme://authority" in lower case, or the scheme alone ("mailto:");
// empty when the text has no scheme.
std::string uri_origin(std::string_view uri);
bool is_app_uri(std::string_view uri);
// kestrova://app/views/x.html?a#b → "/views/x.html"; nullopt for other origins.
std::optional<std::string> app_table_path(std::string_view uri);
// The schemes the desktop's default handler may open: http, https, mailto, tel.
bool opener_admits(std::string_view uri);

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;   // the page asked for another window
  bool user_action = false;  // a link click or another user gesture
};

enum class Verdict { Load, OpenOutside, Refuse };

// `cloud_url` is the hosted address in cloud mode, else empty.
Verdict judge_navigation(const NavigationRequest& request, std::string_view cloud_url);

}  // namespace kv::shell
