#pragma once
// The application's one capability, as literals the build compiles in: which windows it covers, that
// only the application's own pages get it, the plugin operations it grants each window by facility (every
// other operation is refused), and the scopes of the HTTP and opener plugins. The context builder
// (src/config) resolves it into the table the shell checks every plugin call against.
#include <span>
#include <string_view>

namespace config::data::capability {

// Label patterns that match exactly these labels.
inline constexpr std::string_view kWindows[] = {"main", "orvane-pip", "orvane-vt-hud"};
inline constexpr bool kLocalPagesOnly = true;

inline constexpr std::string_view kApp[] = {
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
};
inline constexpr std::string_view kDeepLink[] = {"get_current"};
inline constexpr std::string_view kDialog[] = {"message", "open", "save"};
inline constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
inline constexpr std::string_view kGlobalShortcut[] = {"register", "unregister", "unregister_all", "is_registered"};
inline constexpr std::string_view kHttp[] = {"fetch", "send", "read_body", "cancel", "cancel_body"};
inline constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
inline constexpr std::string_view kMenu[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon",
};
inline constexpr std::string_view kOauth[] = {"start", "cancel"};
inline constexpr std::string_view kOpener[] = {"open_url", "reveal_item_in_dir"};
inline constexpr std::string_view kPath[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
};
inline constexpr std::string_view kProcess[] = {"restart"};
inline constexpr std::string_view kResources[] = {"close"};
inline constexpr std::string_view kStore[] = {
    "load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
    "reload", "save",
};
inline constexpr std::string_view kTray[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
};
inline constexpr std::string_view kUpdater[] = {"check", "download", "install", "download_and_install"};
inline constexpr std::string_view kWebsocket[] = {"connect", "send"};
inline constexpr std::string_view kWebview[] = {
    "create_webview_window", "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
};
// The read-only queries and six controls; hiding, closing, destroying and every other setter are refused.
inline constexpr std::string_view kWindow[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
    "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
    "toggle_maximize", "minimize", "unminimize", "show", "set_focus", "start_dragging",
};

struct Facility {
  std::string_view name;
  std::span<const std::string_view> operations;
};

inline constexpr Facility kGranted[] = {
    {"app", kApp},         {"deep-link", kDeepLink}, {"dialog", kDialog},   {"event", kEvent},
    {"global-shortcut", kGlobalShortcut},            {"http", kHttp},       {"image", kImage},
    {"menu", kMenu},       {"oauth", kOauth},        {"opener", kOpener},   {"path", kPath},
    {"process", kProcess}, {"resources", kResources}, {"store", kStore},    {"tray", kTray},
    {"updater", kUpdater}, {"websocket", kWebsocket}, {"webview", kWebview}, {"window", kWindow},
};

// Every HTTP operation may reach the Messages API's host, any path; its base is a deployment setting.
inline constexpr std::string_view kHttpScopePaths = "/**";
inline constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace config::data::capability
