/*
 * Puts an item in the menu bar and publishes plain pointers to it, its images and its menu through
 * atomics. Until `init` has run, `set_recording` does nothing and the two getters give null. A
 * click travels from the button through the handler's selector to `on_click`, which either pops up
 * the menu or brings back the main window. The menu's first entry reaches the same window code
 * through its own selector.
 */
#include "tray/tray.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "shell/window.hpp"
#include "tray/images.hpp"

namespace tray {
namespace {

// Written once on the main thread; the objects they point to are complete before they are published,
// and they are never released.
std::atomic<shell::AppHandle*> APP{nullptr};
std::atomic<platform::StatusItem*> STATUS_ITEM{nullptr};
std::atomic<platform::Image*> IMG_IDLE{nullptr};
std::atomic<platform::Image*> IMG_RED{nullptr};
std::atomic<platform::Menu*> MENU{nullptr};

void show_main_window();
void on_click();
void on_show() { show_main_window(); }

// The target of the button and of "Show Orvane".
class OVTrayHandler : public platform::ActionTarget {
 public:
  // The strings must match those given to the button and the menu entry in `init`; an unknown
  // selector is silently ignored.
  void perform(std::string_view selector) override {
    if (selector == "onClick:") on_click();
    if (selector == "onShow:") on_show();
  }
};

std::shared_ptr<platform::Image> make_image(std::span<const std::uint8_t> png, bool is_template) {
  auto image = std::make_shared<platform::Image>(std::vector<std::uint8_t>(png.begin(), png.end()));
  image->set_template(is_template);
  image->set_size(18.0, 18.0);
  return image;
}

platform::MenuItem menu_item(std::string title, std::string action, std::shared_ptr<platform::ActionTarget> target) {
  return platform::MenuItem{std::move(title), std::move(action), std::move(target), "", false};
}

// Kept alive for the life of the process: the statics hold plain pointers into them.
template <class T>
T* keep(std::shared_ptr<T> p) {
  // These statics exist once for each `T`, so every kept type has its own list and lock.
  // `shared_ptr<void>` still remembers how to destroy the real object.
  static std::mutex m;
  static std::vector<std::shared_ptr<void>> kept;
  std::lock_guard g(m);
  kept.push_back(p);
  return p.get();
}

void show_main_window() {
  auto* app = APP.load();
  if (!app) return;
  auto main = app->get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void on_click() {
  auto& p = platform::current();
  // Without a current event the click counts as a plain one and shows the window.
  if (auto event = p.current_event()) {
    const bool right_up = event->type == platform::kRightMouseUp;
    const bool control_left_up =
        event->type == platform::kLeftMouseUp && (event->modifier_flags & platform::kControlKeyMask) != 0;
    if (right_up || control_left_up) {
      auto* item = STATUS_ITEM.load();
      auto* menu = MENU.load();
      // The popped-up menu is shared without ownership: MENU lives as long as the process.
      if (item && menu) item->pop_up_status_item_menu(std::shared_ptr<platform::Menu>(std::shared_ptr<void>(), menu));
      return;
    }
  }
  show_main_window();
}

}  // namespace

void init(const shell::AppHandle& app) {
  if (!APP.load()) APP.store(keep(std::make_shared<shell::AppHandle>(app)));
  auto& p = platform::current();
  auto item = p.status_item_with_length(platform::kVariableStatusItemLength);
  item->set_autosave_name("OrvaneStatusItem");
  auto idle = make_image(idle_png(), true);
  auto red = make_image(recording_png(), false);
  IMG_IDLE.store(keep(idle));
  IMG_RED.store(keep(red));
  STATUS_ITEM.store(keep(item));

  auto& button = item->button();
  button.set_image(idle);
  // Static because the button and the menu entry share this one handler, and it must outlive
  // `init`.
  static const auto handler = std::make_shared<OVTrayHandler>();
  button.set_target(handler);
  button.set_action("onClick:");
  // The right button has to be named here for its release to reach `on_click`, which tells the two
  // buttons apart by event type.
  button.send_action_on(platform::kLeftMouseUpMask | platform::kRightMouseUpMask);

  auto menu = std::make_shared<platform::Menu>();
  // Keeps the entries' enabled state under this code's control instead of having the menu work it
  // out from their targets.
  menu->set_autoenables_items(false);
  menu->add_item(menu_item("Show Orvane", "onShow:", handler));
  platform::MenuItem separator;
  separator.separator = true;
  menu->add_item(std::move(separator));
  // This entry goes straight to the application object, so the handler has no case for its
  // selector.
  menu->add_item(menu_item("Quit Orvane", "terminate:", p.shared_application()));
  // The menu is only stored, not attached to the item, so that a plain left click can show the
  // window instead.
  MENU.store(keep(menu));
}

void set_recording(bool recording) {
  // A call made before `init` is dropped, not remembered: the item starts with the idle image.
  auto* app = APP.load();
  if (!app) return;
  (void)app->run_on_main_thread([recording] {
    // The pointers are read when the posted task runs, not when it is posted.
    auto* item = STATUS_ITEM.load();
    auto* image = recording ? IMG_RED.load() : IMG_IDLE.load();
    if (!item || !image) return;
    // Shares the image without owning it; `keep` holds the owning reference, so dropping this
    // pointer frees nothing.
    item->button().set_image(std::shared_ptr<platform::Image>(std::shared_ptr<void>(), image));
  });
}

platform::StatusItem* status_item() { return STATUS_ITEM.load(); }
platform::Menu* menu() { return MENU.load(); }

}  // namespace tray
