/*
 * Stands in for the window system: it keeps the windows, status items and main menu the program
 * creates, and plays the user's clicks on them. A click or menu choice runs the target or handler
 * synchronously on the caller's thread. Quitting, by selector or by predefined menu item, ends in
 * terminate(), which counts the request and calls a hook. No method here takes a lock.
 */
#include "platform/sim/sim_platform.hpp"

#include <algorithm>

namespace platform::sim {

class SimPlatform::Application : public ActionTarget {
 public:
  explicit Application(SimPlatform& p) : p_(p) {}
  void perform(std::string_view selector) override {
    // Other selectors are ignored.
    if (selector == "terminate:") p_.terminate();
  }

 private:
  // A plain reference, so the target must not be used once the platform is destroyed.
  SimPlatform& p_;
};

std::shared_ptr<Window> SimPlatform::create_window() {
  auto w = std::make_shared<SimWindow>();
  windows_.push_back(w);
  return w;
}

std::vector<std::shared_ptr<Window>> SimPlatform::windows() {
  // Closed windows are dropped here, when the list is asked for, not at the moment they close.
  std::erase_if(windows_, [](auto& w) { return !w->record().open; });
  return {windows_.begin(), windows_.end()};
}

util::Result<void> SimPlatform::set_main_menu(const MenuBar& bar) {
  if (menu_error_) {
    auto e = std::move(*menu_error_);
    // The error is used up by one call: that call fails and keeps the previous menu, and the next
    // one succeeds.
    menu_error_.reset();
    return util::err(std::move(e));
  }
  main_menu_ = bar;
  return {};
}

void SimPlatform::set_menu_event_handler(std::function<void(std::string_view)> handler) {
  on_menu_event_ = std::move(handler);
}

std::shared_ptr<StatusItem> SimPlatform::status_item_with_length(double) {
  auto item = std::make_shared<SimStatusItem>();
  status_items_.push_back(item);
  return item;
}

std::shared_ptr<ActionTarget> SimPlatform::shared_application() {
  // Created on first use and then reused, so callers share one target.
  if (!application_) application_ = std::make_shared<Application>(*this);
  return application_;
}

std::optional<std::string> SimPlatform::appearance_named(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"NSAppearanceNameAqua", "NSAppearanceNameDarkAqua",
                                                "NSAppearanceNameVibrantLight", "NSAppearanceNameVibrantDark"};
  for (auto k : kKnown)
    if (k == name) return std::string(name);
  return std::nullopt;
}

void SimPlatform::click_status_item(SimStatusItem& item, MouseButton button, std::uint64_t modifier_flags) {
  const bool left = button == MouseButton::Left;
  const std::uint64_t bit = left ? kLeftMouseUpMask : kRightMouseUpMask;
  // The item must have asked for this button: with just kLeftMouseUpMask in its mask, a right
  // click does nothing.
  if ((item.action_mask() & bit) == 0 || !item.target()) return;
  // Set just around perform(), so the action can read the button and modifiers and no stale event
  // stays behind.
  current_event_ = Event{left ? kLeftMouseUp : kRightMouseUp, modifier_flags};
  item.target()->perform(item.action());
  current_event_.reset();
}

void SimPlatform::choose_menu_item(const MenuItem& item) {
  if (item.separator || !item.target) return;
  item.target->perform(item.action);
}

bool SimPlatform::choose_menu_bar_item(std::string_view id) {
  if (!main_menu_) return false;
  for (auto& sub : *main_menu_) {
    for (auto& it : sub.items) {
      auto* c = std::get_if<CustomItem>(&it);
      // A disabled item does not end the search, so a later enabled one with the same id can still
      // match.
      if (c && c->id == id && c->enabled) {
        if (on_menu_event_) on_menu_event_(id);
        // True means an enabled item was found, even with no handler set.
        return true;
      }
    }
  }
  return false;
}

bool SimPlatform::choose_predefined(Predefined p) {
  if (!main_menu_) return false;
  const bool present = std::any_of(main_menu_->begin(), main_menu_->end(), [&](const Submenu& s) {
    return std::any_of(s.items.begin(), s.items.end(), [&](const MenuBarItem& i) {
      auto* q = std::get_if<Predefined>(&i);
      return q && *q == p;
    });
  });
  if (!present) return false;
  // Recorded before Quit is acted on, so the terminate hook already finds it in the list.
  performed_.push_back(p);
  if (p == Predefined::Quit) terminate();
  return true;
}

void SimPlatform::terminate() {
  ++terminate_count_;
  if (on_terminate_) on_terminate_();
}

// Null when the current platform is not a SimPlatform, so callers must check.
SimPlatform* installed_sim() { return dynamic_cast<SimPlatform*>(&current()); }

}  // namespace platform::sim
