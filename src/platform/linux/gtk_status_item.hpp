#pragma once
// The status item as a StatusNotifier item (AppIndicator), shown while the session has a StatusNotifier
// host and only recorded while it has none. The watcher is watched on the session bus, so a host that
// comes later (a panel starting after the program at login), or a bus that answers late, still gets the
// item. A StatusNotifier item opens its menu on a click by itself and reports no mouse-up events: its menu
// is the one the program pops up for a right click, asked for once when the item's action is set, and a
// middle click chooses that menu's first item.
#include <map>
#include <memory>
#include <string>

#include "platform/status_bar.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace platform::gtk {

class Platform;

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

  // The watcher on the bus, and whether a host has registered with it.
  void watcher_appeared(GDBusConnection* bus);
  void watcher_vanished();
  void host_registered();
  // The indicator, made once a host is there and an image is set; made again when it did not register.
  void make_indicator();
  void registration_due();
  void show_image();
  void show_menu();

  std::weak_ptr<Platform> platform_;
  GCancellable* cancel_ = nullptr;
  unsigned watch_ = 0;
  GDBusConnection* bus_ = nullptr;
  unsigned host_signal_ = 0;
  bool host_ = false;
  AppIndicator* indicator_ = nullptr;
  unsigned registration_wait_ = 0;
  int attempts_ = 0;
  std::string autosave_name_;
  std::string icon_dir_;
  std::map<const Image*, std::string> icons_;
  std::shared_ptr<Image> image_;
  std::shared_ptr<Menu> menu_;
  std::shared_ptr<ActionTarget> target_;
  std::string action_;
  std::uint64_t mask_ = kLeftMouseUpMask;
  bool asked_ = false;
};

}  // namespace platform::gtk
