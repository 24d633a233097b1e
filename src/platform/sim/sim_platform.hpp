#pragma once
// The simulated platform: windows, menu bar, status bar, current event and `terminate:` as records a
// test reads, and the user's clicks as calls a test makes. Used on the main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/sim/sim_window.hpp"

namespace platform::sim {

class SimStatusItem : public StatusItem, private StatusBarButton {
 public:
  void set_autosave_name(std::string_view name) override { autosave_name_ = std::string(name); }
  StatusBarButton& button() override { return *this; }
  void pop_up_status_item_menu(std::shared_ptr<Menu> menu) override { popped_up_.push_back(std::move(menu)); }

  const std::string& autosave_name() const { return autosave_name_; }
  const std::shared_ptr<Image>& image() const { return image_; }
  const std::string& action() const { return action_; }
  std::uint64_t action_mask() const { return mask_; }
  // The menus popped up at the item, oldest first.
  const std::vector<std::shared_ptr<Menu>>& popped_up() const { return popped_up_; }
  const std::shared_ptr<ActionTarget>& target() const { return target_; }

 private:
  void set_image(std::shared_ptr<Image> image) override { image_ = std::move(image); }
  void set_target(std::shared_ptr<ActionTarget> t) override { target_ = std::move(t); }
  void set_action(std::string_view s) override { action_ = std::string(s); }
  void send_action_on(std::uint64_t mask) override { mask_ = mask; }

  std::string autosave_name_;
  std::shared_ptr<Image> image_;
  std::shared_ptr<ActionTarget> target_;
  std::string action_;
  std::uint64_t mask_ = kLeftMouseUpMask;
  std::vector<std::shared_ptr<Menu>> popped_up_;
};

enum class MouseButton { Left, Right };

class SimPlatform : public Platform {
 public:
  std::shared_ptr<Window> create_window() override;
  std::vector<std::shared_ptr<Window>> windows() override;
  util::Result<void> set_main_menu(const MenuBar& bar) override;
  void set_menu_event_handler(std::function<void(std::string_view)> handler) override;
  std::shared_ptr<StatusItem> status_item_with_length(double length) override;
  std::optional<Event> current_event() override { return current_event_; }
  std::shared_ptr<ActionTarget> shared_application() override;
  void set_terminate_handler(std::function<void()> handler) override { on_terminate_ = std::move(handler); }
  std::optional<std::string> appearance_named(std::string_view name) override;

  // Records.
  const std::optional<MenuBar>& main_menu() const { return main_menu_; }
  const std::vector<std::shared_ptr<SimStatusItem>>& status_items() const { return status_items_; }
  int terminate_count() const { return terminate_count_; }
  // Standard items chosen so far, by name.
  const std::vector<Predefined>& performed() const { return performed_; }

  // Scripting.
  // The next `set_main_menu` fails with this text.
  void fail_next_menu_install(std::string error) { menu_error_ = std::move(error); }
  // The user clicks the status item's button; the button sends its action when its mask allows.
  void click_status_item(SimStatusItem& item, MouseButton button, std::uint64_t modifier_flags);
  // The user chooses an item of a menu: its action goes to its target.
  void choose_menu_item(const MenuItem& item);
  // The user chooses an own item of the menu bar by id: false when the menu bar has no such enabled item.
  bool choose_menu_bar_item(std::string_view id);
  // The user chooses a standard item: it acts by itself; Quit terminates.
  bool choose_predefined(Predefined p);

 private:
  class Application;
  void terminate();

  std::vector<std::shared_ptr<SimWindow>> windows_;
  std::optional<MenuBar> main_menu_;
  std::optional<std::string> menu_error_;
  std::function<void(std::string_view)> on_menu_event_;
  std::vector<std::shared_ptr<SimStatusItem>> status_items_;
  std::optional<Event> current_event_;
  std::shared_ptr<ActionTarget> application_;
  std::function<void()> on_terminate_;
  int terminate_count_ = 0;
  std::vector<Predefined> performed_;
};

// The installed platform as the simulated one; null when another backend is installed.
SimPlatform* installed_sim();

}  // namespace platform::sim
