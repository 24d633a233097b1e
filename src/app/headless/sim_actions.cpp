/*
 * Registers the actions that inspect and drive windows, the menu bar and the status item on the
 * simulated platform. Handlers look their target up afresh for each request, by label, id or
 * title, then either act on it and answer null or turn its recorded state into JSON. Window
 * actions go through the shell, while menu and tray actions go through the installed simulated
 * platform and fail without it. The handlers that use `shell` hold it by reference, so it must
 * outlive them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "app/headless/protocol.hpp"
#include "platform/sim/sim_platform.hpp"
#include "tray/images.hpp"
#include "tray/tray.hpp"
#include "util/echo.hpp"

namespace app::headless {
namespace {

using ojson = nlohmann::ordered_json;
using platform::sim::SimPlatform;

// Asked for inside the handlers and not at registration, so the actions can be registered before
// the simulated platform is installed. The caller gets a plain pointer and does not own the
// platform.
util::Result<SimPlatform*> sim_platform() {
  auto* p = platform::sim::installed_sim();
  if (!p) return util::err("the simulated platform is not installed");
  return p;
}

// A missing key and a value of another type give the same error, while an empty string passes.
// Callers with an optional field, such as `tray.click`, drop the error and go on with a default.
util::Result<std::string> text(const nlohmann::json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return util::err(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

// For actions that need a window to act on: an unknown label is an error here, whereas
// `window.state` looks the window up itself and answers that it does not exist.
util::Result<std::shared_ptr<shell::Window>> labelled(shell::Shell& shell, const nlohmann::json& req) {
  auto label = text(req, "label");
  if (!label) return std::move(label).take_error();
  auto w = shell.app().get_window(*label);
  if (!w) return util::err(fmt::format("no window labelled `{}`", util::echo(*label)));
  return w;
}

// Null when the window has no effect view; otherwise the first one in the record is described.
ojson vibrancy(const platform::sim::WindowRecord& r) {
  if (r.effect_views.empty()) return nullptr;
  auto& v = r.effect_views.front();
  return {{"material", v.material},       {"blending", v.blending_mode},
          {"state", v.state},             {"autoresizing", v.autoresizing_mask},
          {"below_all", true},            {"fills_content", v.fills_content},
          {"corner_radius", v.corner_radius}};
}

// Joins two sources: the simulated window's record for what was set natively, and the shell window
// for its URL and the two flags that it reports itself.
ojson window_state(shell::Window& w) {
  auto ns = w.ns_window();
  auto* sim = dynamic_cast<platform::sim::SimWindow*>(ns.get());
  // Also taken when there is no native window at all, since casting a null pointer gives null.
  if (!sim) return {{"exists", false}};
  auto& r = sim->record();
  ojson s;
  s["exists"] = true;
  s["visible"] = r.visible;
  s["minimized"] = r.miniaturized;
  s["focused"] = r.key;
  // A query that fails is reported as false, here and for `content_protected`, so one failing flag
  // does not cost the caller the rest of the state.
  s["always_on_top"] = w.is_always_on_top().ok() && *w.is_always_on_top();
  s["content_protected"] = w.is_content_protected().ok() && *w.is_content_protected();
  s["title"] = r.title;
  s["class"] = r.class_name;
  s["level"] = r.level;
  s["collection_behavior"] = r.collection_behavior;
  s["sharing_type"] = r.sharing_type;
  s["style_mask"] = r.style_mask;
  s["hides_on_deactivate"] = r.hides_on_deactivate;
  s["opaque"] = r.opaque;
  s["background"] = r.background_clear ? ojson("clear") : ojson(nullptr);
  s["has_shadow"] = r.has_shadow;
  s["title_visibility"] = r.title_visibility;
  s["appearance"] = r.appearance ? ojson(*r.appearance) : ojson(nullptr);
  s["vibrancy"] = vibrancy(r);
  s["title_bar"] = r.title_bar == platform::TitleBarStyle::Overlay ? "overlay" : "visible";
  // Two numbers in braces become a JSON array, since an object would need pairs that start with a
  // string: insets 12 and 18 give [12,18].
  s["button_inset"] = {r.button_inset[0], r.button_inset[1]};
  s["size"] = {r.content_size[0], r.content_size[1]};
  s["min_size"] = {r.min_size[0], r.min_size[1]};
  s["url"] = w.url();
  return s;
}

ojson menu_bar_json(const platform::MenuBar& bar) {
  ojson out = ojson::array();
  for (auto& sub : bar) {
    ojson items = ojson::array();
    for (auto& item : sub.items) {
      if (auto* p = std::get_if<platform::Predefined>(&item)) {
        items.push_back({{"predefined", platform::predefined_name(*p)}});
      } else if (std::holds_alternative<platform::Separator>(item)) {
        items.push_back({{"separator", true}});
      } else {
        // Whatever is neither predefined nor a separator is taken as a custom item. A further kind
        // of item needs its own branch above, because `std::get` throws when the variant holds
        // something else.
        auto& c = std::get<platform::CustomItem>(item);
        items.push_back({{"title", c.title}, {"id", c.id}, {"enabled", c.enabled}, {"key_equivalent", c.key_equivalent}});
      }
    }
    out.push_back({{"title", sub.title}, {"items", std::move(items)}});
  }
  return out;
}

// Ranges of different lengths are unequal, so an image that merely starts with the same bytes does
// not match.
bool same_bytes(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// The item keeps image bytes and no name, so the image is named by comparing its PNG with the
// tray's idle and recording ones. A status item that is absent or not a simulated one answers
// `exists` false.
ojson tray_json(SimPlatform&) {
  auto* item = dynamic_cast<platform::sim::SimStatusItem*>(tray::status_item());
  if (!item) return {{"exists", false}};
  ojson s;
  s["exists"] = true;
  auto& image = item->image();
  if (!image) {
    s["image"] = nullptr;
  } else if (same_bytes(image->png(), tray::idle_png())) {
    s["image"] = "idle";
  } else if (same_bytes(image->png(), tray::recording_png())) {
    s["image"] = "recording";
  } else {
    s["image"] = "other";
  }
  s["template"] = image && image->is_template();
  // Without an image the size is null and `template` is false; with one, a width of 18 and a
  // height of 16 give [18,16].
  s["size"] = image ? ojson{image->width(), image->height()} : ojson(nullptr);
  s["autosave_name"] = item->autosave_name();
  ojson menu = ojson::array();
  // A missing menu and an empty one both come out as an empty array.
  if (auto* m = tray::menu()) {
    for (auto& i : m->items()) menu.push_back(i.separator ? ojson{{"separator", true}} : ojson{{"title", i.title}});
  }
  s["menu"] = std::move(menu);
  s["menu_open"] = !item->popped_up().empty();
  s["action"] = item->action();
  s["action_mask"] = item->action_mask();
  return s;
}

// Combines the named modifiers into one mask: ["control","shift"] gives `kControlKeyMask |
// kShiftKeyMask`, and a repeated name changes nothing. Absent or null means no modifiers. An
// element that is not a string equals none of the names, so it is refused as unknown, and `dump`
// lets the error show it whatever its type.
util::Result<std::uint64_t> modifier_flags(const nlohmann::json& req) {
  std::uint64_t flags = 0;
  auto it = req.find("modifiers");
  if (it == req.end() || it->is_null()) return flags;
  if (!it->is_array()) return util::err("`modifiers` must be an array");
  for (auto& m : *it) {
    if (m == "control") flags |= platform::kControlKeyMask;
    else if (m == "shift") flags |= platform::kShiftKeyMask;
    else if (m == "option") flags |= platform::kOptionKeyMask;
    else if (m == "command") flags |= platform::kCommandKeyMask;
    else return util::err(fmt::format("unknown modifier {}", util::echo(m.dump())));
  }
  return flags;
}

}  // namespace

void register_builtin_sim_actions(shell::Shell& shell) {
  register_sim_action("window.state", [&shell](const nlohmann::json& req) -> SimResult {
    auto label = text(req, "label");
    if (!label) return std::move(label).take_error();
    auto w = shell.app().get_window(*label);
    // An answer and not an error, so that a caller can check that a window is gone after
    // `window.close`.
    if (!w) return ojson{{"exists", false}};
    return window_state(*w);
  });
  register_sim_action("window.close", [&shell](const nlohmann::json& req) -> SimResult {
    auto w = labelled(shell, req);
    if (!w) return std::move(w).take_error();
    // Nothing handles a close request natively, so the user's close destroys the window.
    if (auto r = (*w)->destroy(); !r) return std::move(r).take_error();
    return ojson(nullptr);
  });
  register_sim_action("window.minimize", [&shell](const nlohmann::json& req) -> SimResult {
    auto w = labelled(shell, req);
    if (!w) return std::move(w).take_error();
    if (auto r = (*w)->minimize(); !r) return std::move(r).take_error();
    return ojson(nullptr);
  });
  register_sim_action("windows", [&shell](const nlohmann::json&) -> SimResult {
    auto sim = sim_platform();
    if (!sim) return std::move(sim).take_error();
    auto managed = shell.app().windows();
    ojson out = ojson::array();
    // Walks the platform's windows and not the shell's, so that windows the shell does not manage
    // are listed too, with a null label.
    for (auto& ns : (*sim)->windows()) {
      auto it = std::ranges::find_if(managed, [&](auto& w) { return w->ns_window() == ns; });
      ojson e;
      e["label"] = it == managed.end() ? ojson(nullptr) : ojson((*it)->label());
      e["sharing_type"] = ns->sharing_type();
      // An unmanaged window has no shell window to ask, so its native sharing type decides:
      // `kSharingNone` counts as protected.
      e["content_protected"] =
          it == managed.end() ? ns->sharing_type() == platform::kSharingNone : *(*it)->is_content_protected();
      out.push_back(std::move(e));
    }
    return out;
  });
  register_sim_action("menu", [](const nlohmann::json&) -> SimResult {
    auto sim = sim_platform();
    if (!sim) return std::move(sim).take_error();
    auto& bar = (*sim)->main_menu();
    return bar ? menu_bar_json(*bar) : ojson::array();
  });
  register_sim_action("menu.click", [](const nlohmann::json& req) -> SimResult {
    auto sim = sim_platform();
    if (!sim) return std::move(sim).take_error();
    // The item's id travels as `item`: `id` is the request's own.
    if (auto id = text(req, "item")) {
      if (!(*sim)->choose_menu_bar_item(*id)) {
        return util::err(fmt::format("no menu item with id `{}`", util::echo(*id)));
      }
      return ojson(nullptr);
    }
    auto name = text(req, "predefined");
    if (!name) return util::err("`item` or `predefined` must be a string");
    auto p = platform::predefined_from_name(*name);
    // A name that is not known and a standard item that could not be chosen give the same error;
    // the test of `p` comes first because it is dereferenced next.
    if (!p || !(*sim)->choose_predefined(*p)) {
      return util::err(fmt::format("no standard menu item `{}`", util::echo(*name)));
    }
    return ojson(nullptr);
  });
  register_sim_action("tray", [](const nlohmann::json&) -> SimResult {
    auto sim = sim_platform();
    if (!sim) return std::move(sim).take_error();
    return tray_json(**sim);
  });
  register_sim_action("tray.click", [](const nlohmann::json& req) -> SimResult {
    auto sim = sim_platform();
    if (!sim) return std::move(sim).take_error();
    auto* item = dynamic_cast<platform::sim::SimStatusItem*>(tray::status_item());
    if (!item) return util::err("there is no status item");
    auto button = text(req, "button");
    // A `button` that is missing or not a string counts as left, so 3 clicks left, while another
    // string such as "middle" is refused below.
    if (!button) button = std::string("left");
    if (*button != "left" && *button != "right") return util::err("`button` must be \"left\" or \"right\"");
    // Read before the click, so a request with an unknown modifier is refused without clicking.
    auto flags = modifier_flags(req);
    if (!flags) return std::move(flags).take_error();
    (*sim)->click_status_item(*item, *button == "left" ? platform::sim::MouseButton::Left
                                                       : platform::sim::MouseButton::Right, *flags);
    return ojson(nullptr);
  });
  register_sim_action("tray.menu", [](const nlohmann::json& req) -> SimResult {
    auto sim = sim_platform();
    if (!sim) return std::move(sim).take_error();
    auto title = text(req, "title");
    if (!title) return std::move(title).take_error();
    auto* menu = tray::menu();
    if (!menu) return util::err("there is no status item menu");
    for (auto& item : menu->items()) {
      // Separators are passed over even if their title would match. Of several items with the same
      // title the first is chosen, and the search ends there.
      if (!item.separator && item.title == *title) {
        (*sim)->choose_menu_item(item);
        return ojson(nullptr);
      }
    }
    return util::err(fmt::format("the status item menu has no item `{}`", util::echo(*title)));
  });
}

}  // namespace app::headless
