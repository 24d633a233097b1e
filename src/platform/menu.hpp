#pragma once
// Menus: the application's menu bar (submenus of standard and own items) and plain menus whose items send
// an action to a target, as the status item's menu does.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// The platform's standard application-menu items: each brings its own title, action and key equivalent.
enum class Predefined {
  About, Services, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Fullscreen, Minimize, Maximize, CloseWindow,
};
std::string_view predefined_name(Predefined p);
std::optional<Predefined> predefined_from_name(std::string_view name);

struct Separator {};
struct CustomItem {
  std::string title;
  std::string id;
  bool enabled = true;
  std::string key_equivalent;
};
using MenuBarItem = std::variant<Predefined, Separator, CustomItem>;

struct Submenu {
  std::string title;
  std::vector<MenuBarItem> items;
};
using MenuBar = std::vector<Submenu>;

// An object that receives actions by selector name ("onClick:", "terminate:").
class ActionTarget {
 public:
  virtual ~ActionTarget() = default;
  virtual void perform(std::string_view selector) = 0;
};

// One item of an NSMenu: a separator, or a title with an action sent to a target.
struct MenuItem {
  std::string title;
  std::string action;
  std::shared_ptr<ActionTarget> target;
  std::string key_equivalent;
  bool separator = false;
};

class Menu {
 public:
  void set_autoenables_items(bool on) { autoenables_items_ = on; }
  bool autoenables_items() const { return autoenables_items_; }
  void add_item(MenuItem item) { items_.push_back(std::move(item)); }
  const std::vector<MenuItem>& items() const { return items_; }

 private:
  bool autoenables_items_ = true;
  std::vector<MenuItem> items_;
};

}  // namespace platform
