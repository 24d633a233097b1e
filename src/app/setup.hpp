#pragma once
// The setup step run once when the event loop is ready, the application-menu event handler, and the two
// window helpers that style `main`.
#include <string_view>

#include "platform/menu.hpp"
#include "platform/window.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "util/result.hpp"

namespace app {

// The menu bar: "Orvane", "Edit", "View", "Window" and "Help", left to right.
platform::MenuBar menu_bar();

// Builds and installs the menu bar, creates the status item, then styles `main` when it exists.
util::Result<void> setup_app(const shell::AppHandle& app);

// Sends the Help items' "menu:" events to every window, while `main` exists; other ids do nothing.
void handle_menu_event(const shell::AppHandle& app, std::string_view id);

// A sidebar visual-effect view behind the window's content. A window without a native window is left alone.
void apply_macos_vibrancy(shell::Window& window);
// Lets the window enter its own full-screen space.
void enable_fullscreen_support(platform::Window& ns_window);

}  // namespace app
