#pragma once
// The status item as a StatusNotifier item (AppIndicator), shown when the session has a StatusNotifier
// host and only recorded when it has none. A StatusNotifier item opens its menu on a click by itself and
// reports no mouse-up events: its menu is the one the program pops up for a right click, asked for once
// when the item's action is set, and a middle click chooses that menu's first item.
#include <map>
#include <memory>
#include <string>

#include "platform/status_bar.hpp"

typedef struct _AppIndicator AppIndicator;

namespace platform::gtk {

class Platform;

// Whether the session bus has a StatusNotifier watcher with a host registered.
bool status_notifier_host_present();

class StatusItem : public platform::StatusItem, private StatusBarButton {
 public:
  explicit StatusItem(std::weak_ptr<Platform> platform);
  ~StatusItem() override;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  void set_autosave_name(std::string_view name) override { autosave_name_ = std::string(name); }
  StatusBarButton& button() override { return *this; }
  void pop_up_status_item_menu(std::shared_ptr<Menu> menu) override;

 private:
  void set_image(std::shared_ptr<Image> image) override;
  void set_target(std::shared_ptr<ActionTarget> target) override;
  void set_action(std::string_view selector) override;
  void send_action_on(std::uint64_t mask) override {
    mask_ = mask;
    ask_for_menu();
  }
  void ask_for_menu();

  std::weak_ptr<Platform> platform_;
  bool host_;
  AppIndicator* indicator_ = nullptr;
  std::string autosave_name_;
  std::string icon_dir_;
  std::map<const Image*, std::string> icons_;
  std::shared_ptr<ActionTarget> target_;
  std::string action_;
  std::uint64_t mask_ = kLeftMouseUpMask;
  bool asked_ = false;
};

}  // namespace platform::gtk
