/*
 * Builds the table of commands that change native window properties. The handlers go through
 * `target`, which supplies both the shell's window and its NSWindow or nothing at all. Rows of the
 * same shape come from `exists_row`, which answers a boolean, and `main_row`, which works on
 * `main` and answers null.
 */
#include "app/window_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/setup.hpp"
#include "platform/platform.hpp"
#include "shell/window.hpp"

namespace app {
namespace {

using ojson = nlohmann::ordered_json;

// Used as the whole behaviour mask, so it replaces the bits a window had, unlike
// `enable_fullscreen_support`, which adds to them.
constexpr std::uint64_t kEverySpaceStationaryAuxiliary =
    platform::kCollectionCanJoinAllSpaces | platform::kCollectionStationary | platform::kCollectionFullScreenAuxiliary;

const std::vector<shell::ArgSpec> kLabel = {{"label", shell::ArgType::String}};

// The labelled window and its NSWindow; a window whose native window cannot be had counts as missing,
// so that it is left unchanged.
struct Target {
  // Both pointers are set in a Target that `target` returns, so handlers dereference them without
  // a check, and holding them keeps both objects alive while the command runs.
  std::shared_ptr<shell::Window> window;
  std::shared_ptr<platform::Window> ns;
};
std::optional<Target> target(const shell::AppHandle& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return std::nullopt;
  auto ns = w->ns_window();
  if (!ns) return std::nullopt;
  return Target{std::move(w), std::move(ns)};
}

shell::CommandResult answer(bool value) { return shell::Reply{ojson(value)}; }

// A command on the labelled window answering whether it exists.
shell::CommandRow exists_row(std::string_view name, void (*act)(Target&)) {
  return {name, kLabel, shell::MainBody([act](const shell::Args& a, const shell::AppHandle& app) {
            auto t = target(app, a.str("label"));
            if (!t) return answer(false);
            act(*t);
            // True means the window was found, not that the action worked: `destroy_pip_window`
            // discards the result of `destroy` and still answers true.
            return answer(true);
          })};
}

// A command on `main` answering null.
shell::CommandRow main_row(std::string_view name, std::string_view key, void (*act)(platform::Window&, bool)) {
  // The handler keeps `key` as a view and reads it on each call, so the text has to outlive the
  // row; the callers pass string literals. `act` is a plain function pointer, so the lambdas given
  // for it cannot capture anything.
  return {name,
          {{key, shell::ArgType::Bool}},
          shell::MainBody([act, key](const shell::Args& a, const shell::AppHandle& app) {
            if (auto t = target(app, "main")) act(*t->ns, a.boolean(key));
            return shell::null_reply();
          })};
}

}  // namespace

std::vector<shell::CommandRow> window_command_rows() {
  std::vector<shell::CommandRow> rows;
  rows.push_back(exists_row("order_out_window", [](Target& t) { t.ns->order_out(); }));
  rows.push_back(exists_row("order_front_window", [](Target& t) { t.ns->make_key_and_order_front(); }));
  // Through the shell, each step whatever the one before reported.
  rows.push_back(exists_row("restore_pip_window", [](Target& t) {
    (void)t.window->unminimize();
    (void)t.window->show();
    (void)t.window->set_focus();
    (void)t.window->set_always_on_top(true);
  }));
  rows.push_back(exists_row("destroy_pip_window", [](Target& t) { (void)t.window->destroy(); }));
  rows.push_back({"configure_pip_overlay",
                  {{"label", shell::ArgType::String}, {"stealth", shell::ArgType::Bool}},
                  shell::MainBody([](const shell::Args& a, const shell::AppHandle& app) {
                    auto t = target(app, a.str("label"));
                    if (!t) return shell::null_reply();
                    // One flag drives both capture settings so that they agree: true protects the
                    // content and sets sharing to none, false lifts the protection and sets
                    // sharing to read-only.
                    const bool stealth = a.boolean("stealth");
                    (void)t->window->set_content_protected(stealth);
                    t->ns->set_collection_behavior(kEverySpaceStationaryAuxiliary);
                    t->ns->set_level(platform::kFloatingWindowLevel);
                    t->ns->set_sharing_type(stealth ? platform::kSharingNone : platform::kSharingReadOnly);
                    return shell::null_reply();
                  })});
  rows.push_back(
      {"configure_vt_hud_window", kLabel, shell::MainBody([](const shell::Args& a, const shell::AppHandle& app) {
         auto t = target(app, a.str("label"));
         if (!t) return shell::null_reply();
         // The class change comes before the style mask because the non-activating style belongs
         // to NSPanel.
         auto& ns = *t->ns;
         // Without an NSPanel class the window stays as it is and still gets the rest.
         (void)ns.set_class("NSPanel");
         // Added, never toggled: a second call keeps one non-activating panel.
         ns.set_style_mask(ns.style_mask() | platform::kStyleNonactivatingPanel);
         ns.set_level(platform::kFloatingWindowLevel);
         ns.set_collection_behavior(kEverySpaceStationaryAuxiliary);
         // Keeps the window visible while another application is active, the usual case for a
         // panel that does not activate its own.
         ns.set_hides_on_deactivate(false);
         // Non-opaque and a clear background go together: they let what lies behind show through
         // where the content is transparent.
         ns.set_opaque(false);
         ns.set_background_clear();
         ns.set_has_shadow(false);
         return shell::null_reply();
       })});
  rows.push_back(
      {"apply_vibrancy_to_window", kLabel, shell::MainBody([](const shell::Args& a, const shell::AppHandle& app) {
         if (auto t = target(app, a.str("label"))) apply_macos_vibrancy(*t->window);
         return shell::null_reply();
       })});
  // Switches the title that `setup_app` hides at start-up.
  rows.push_back(main_row("set_title_visible", "visible", [](platform::Window& ns, bool visible) {
    ns.set_title_visibility(visible ? platform::kTitleVisible : platform::kTitleHidden);
  }));
  rows.push_back(main_row("set_window_appearance", "light", [](platform::Window& ns, bool light) {
    // When no appearance has the name, the window keeps its own.
    if (auto a = platform::current().appearance_named(light ? "NSAppearanceNameAqua" : "NSAppearanceNameDarkAqua"))
      ns.set_appearance(*a);
  }));
  return rows;
}

}  // namespace app
