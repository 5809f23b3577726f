/*
 * Sorts each address the window is asked to show into load, open with the desktop's handler, or
 * refuse. Addresses are split by hand: scheme_length finds the scheme, uri_origin lowercases
 * scheme and authority, and judge_navigation compares origins with the app's own and the cloud
 * address before falling back to opener_admits.
 */
#include "shell_context/navigation.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kv::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Length of a valid scheme at the start of `uri` (before its ':'), else 0.
std::size_t scheme_length(std::string_view uri) {
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return 0;
  for (std::size_t i = 1; i < uri.size(); ++i) {
    auto c = static_cast<unsigned char>(uri[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string_view scheme_of(std::string_view uri) { return uri.substr(0, scheme_length(uri)); }

bool same_text_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// What follows the authority: path, query and fragment.
std::string_view after_authority(std::string_view uri) {
  // Assumes "://" follows the scheme; its only caller, app_table_path, reaches here only for the
  // app origin, which has it.
  std::size_t start = scheme_length(uri) + 3;
  std::size_t end = uri.find_first_of("/?#", start);
  return end == std::string_view::npos ? std::string_view{} : uri.substr(end);
}

}  // namespace

std::string uri_origin(std::string_view uri) {
  std::size_t length = scheme_length(uri);
  if (length == 0) return {};
  // Without "//" after the colon the origin is the scheme and colon, so "MAILTO:x" gives
  // "mailto:".
  if (uri.substr(length, 3) != "://") return lower(uri.substr(0, length + 1));
  std::size_t end = uri.find_first_of("/?#", length + 3);
  // With no '/', '?' or '#' after the authority, end is npos and the whole text is kept.
  return lower(uri.substr(0, end));
}

bool is_app_uri(std::string_view uri) { return uri_origin(uri) == kAppOrigin; }

std::optional<std::string> app_table_path(std::string_view uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view rest = after_authority(uri);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

bool opener_admits(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> schemes = {"http", "https", "mailto", "tel"};
  std::string_view scheme = scheme_of(uri);
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](std::string_view s) { return same_text_ignoring_case(scheme, s); });
}

Verdict judge_navigation(const NavigationRequest& request, std::string_view cloud_url) {
  std::string origin = uri_origin(request.uri);
  // No second window, whatever it would show.
  if (!request.new_window) {
    if (origin == kAppOrigin) return Verdict::Load;
    if (request.uri == "about:blank" || request.uri == "about:srcdoc") return Verdict::Load;
    // The cloud address counts only when its scheme reads exactly "https"; origins compare in
    // lower case.
    if (!cloud_url.empty() && scheme_of(cloud_url) == "https" && origin == uri_origin(cloud_url))
      return Verdict::Load;
  }
  // Anything left without a user gesture, or with a scheme outside the four, is refused.
  if (request.user_action && opener_admits(request.uri)) return Verdict::OpenOutside;
  return Verdict::Refuse;
}

}  // namespace kv::shell
