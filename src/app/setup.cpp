/*
 * Prepares the desktop side of the application and turns clicks in the Help menu into events.
 * `setup_app` installs what `menu_bar` returns, creates the tray and then styles `main`; a menu
 * that cannot be installed stops it before the tray. The ids in `menu_bar` and `kHelpEvents` have
 * to match, because `handle_menu_event` finds the event by id.
 */
#include "app/setup.hpp"

#include <array>
#include <utility>

#include "app/fatal.hpp"
#include "platform/platform.hpp"
#include "tray/tray.hpp"

namespace app {
namespace {

constexpr std::int64_t kSidebarMaterial = 7;
constexpr std::int64_t kBehindWindowBlending = 0;
constexpr std::int64_t kActiveState = 1;
// 0x12 is 0x10 for flexible height plus 0x02 for flexible width, so the view follows the window in
// both directions as it is resized.
constexpr std::uint64_t kWidthHeightSizable = 0x12;
constexpr float kButtonInsetX = 14.0f;
constexpr float kButtonInsetY = 29.5f;

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kHelpEvents{{
    {"help_user_guide", "menu:user-guide"},
    {"help_changelog", "menu:changelog"},
    {"help_feedback", "menu:feedback"},
    {"help_visit_website", "menu:visit-website"},
}};

platform::CustomItem help_item(std::string title, std::string id) {
  return platform::CustomItem{std::move(title), std::move(id), true, ""};
}

}  // namespace

platform::MenuBar menu_bar() {
  using P = platform::Predefined;
  const platform::Separator sep;
  return {
      {"Orvane", {P::About, sep, P::Services, sep, P::Hide, P::HideOthers, P::ShowAll, sep, P::Quit}},
      {"Edit", {P::Undo, P::Redo, sep, P::Cut, P::Copy, P::Paste, P::SelectAll}},
      {"View", {P::Fullscreen}},
      {"Window", {P::Minimize, P::Maximize, sep, P::CloseWindow}},
      {"Help",
       {help_item("Orvane User Guide", "help_user_guide"), help_item("What's New", "help_changelog"), sep,
        help_item("Send Feedback", "help_feedback"), help_item("Visit Orvane Website", "help_visit_website")}},
  };
}

void apply_macos_vibrancy(shell::Window& window) {
  auto ns = window.ns_window();
  if (!ns) return;
  platform::VisualEffectView view;
  view.material = kSidebarMaterial;
  view.blending_mode = kBehindWindowBlending;
  view.state = kActiveState;
  view.autoresizing_mask = kWidthHeightSizable;
  view.corner_radius = 0;
  view.fills_content = true;
  ns->add_subview_below_all(view);
}

void enable_fullscreen_support(platform::Window& ns_window) {
  // Adds one bit to those already set, because the setter takes the whole mask.
  ns_window.set_collection_behavior(ns_window.collection_behavior() | platform::kCollectionFullScreenPrimary);
}

util::Result<void> setup_app(const shell::AppHandle& app) {
  if (auto r = platform::current().set_main_menu(menu_bar()); !r) return r;
  tray::init(app);

  auto main = app.get_window("main");
  // Having no `main` counts as success, whereas a `main` without a native window is fatal.
  if (!main) return {};
  (void)main->set_always_on_top(false);
  auto ns = main->ns_window();
  if (!ns) fatal("failed to get the NSWindow of the main window");
  apply_macos_vibrancy(*main);
  enable_fullscreen_support(*ns);
  (void)main->set_title("");
  ns->set_title_visibility(platform::kTitleHidden);
  (void)main->create_overlay_titlebar();
  (void)main->set_traffic_lights_inset(kButtonInsetX, kButtonInsetY);
  return {};
}

void handle_menu_event(const shell::AppHandle& app, std::string_view id) {
  if (!app.get_window("main")) return;
  // `help_changelog`, for example, goes out as `menu:changelog` with a null payload, and the scan
  // stops at the first match.
  for (auto& [item, event] : kHelpEvents) {
    if (item == id) {
      (void)app.emit(event, nullptr);
      return;
    }
  }
}

}  // namespace app
