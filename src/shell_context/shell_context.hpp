#pragma once
// What the window shell is given at start: who the application is, its one
// window, its icons, the script it puts into its own pages and the embedded
// front end. Fixed when the program is built.
#include <span>
#include <string>
#include <string_view>

#include "assets/embedded.hpp"

namespace kv::shell {

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view description;
  std::string_view identifier;  // also the desktop entry's and the icon's name
  std::string_view package_name;
};

struct WindowSettings {
  std::string_view label;
  std::string_view start_page;  // served from the asset table
  std::string_view title;
  int width = 0, height = 0;          // inner size when not maximised
  int min_width = 0, min_height = 0;  // inner size
  bool maximized = false;
  bool centered = false;
  bool resizable = false;
};

struct ShellContext {
  AppIdentity identity;
  WindowSettings window;
  // Injected at document start into the top frame of the app's own pages only.
  std::string_view bridge_script;
  // The script message handler that the bridge posts to.
  std::string_view message_handler;
  std::span<const embedded::File> assets;
  std::span<const embedded::File> icons;
};

ShellContext build_shell_context();
// The start page's address: "kestrova://app/index.html".
std::string start_uri(const ShellContext& context);

}  // namespace kv::shell
