#pragma once
// The application context the shell is handed at start: identity, where the pages come from, the
// configured windows, the content-security policy, the embedded pages, the capability and the plugins'
// settings.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/asset_table.hpp"
#include "shell/capability.hpp"

namespace shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
};

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  Size size;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<Position> position;
  bool center = false;
  std::string title;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Position> traffic_light_position;
  bool transparent = false;
  std::optional<Theme> theme;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> window_effects;
  std::optional<bool> prevent_overflow;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  Version version;
};

struct Context {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  PackageInfo package;
  std::string frontend_dist;
  Url dev_url;
  std::vector<std::string> bundle_icons;
  Icon default_window_icon;
  std::vector<WindowConfig> windows;
  std::string csp;
  // The embedded pages, compile-time data; null when the context carries none.
  const AssetTable* assets = nullptr;
  // What the pages may call of the shell's plugins; nothing when it is empty.
  Capability capability;
  // Settings of the plugins that take some, by plugin name.
  std::map<std::string, nlohmann::ordered_json> plugins;
};

}  // namespace shell
