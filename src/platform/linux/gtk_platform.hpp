#pragma once
// The GTK 3 window layer: top-level windows, the application menu as a GTK menu bar, the status item as a
// StatusNotifier (AppIndicator) item, the current event and `terminate:`. Made and used on the main
// thread, after GTK is initialised.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk_window.hpp"
#include "platform/platform.hpp"

typedef struct _GtkAccelGroup GtkAccelGroup;

namespace platform::gtk {

class Platform : public platform::Platform, public std::enable_shared_from_this<Platform> {
 public:
  Platform();
  ~Platform() override;

  std::shared_ptr<platform::Window> create_window() override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  util::Result<void> set_main_menu(const MenuBar& bar) override;
  void set_menu_event_handler(std::function<void(std::string_view id)> handler) override;
  std::shared_ptr<platform::StatusItem> status_item_with_length(double length) override;
  std::optional<Event> current_event() override;
  std::shared_ptr<ActionTarget> shared_application() override;
  void set_terminate_handler(std::function<void()> handler) override;
  std::optional<std::string> appearance_named(std::string_view name) override;

  // What a standard item of the menu bar does.
  void perform(Predefined item);
  // The event a status item's click stands for while its action runs.
  void set_current_event(std::optional<Event> event) { current_event_ = event; }
  void terminate();

 private:
  class Application;
  void attach_menu_bar();
  std::shared_ptr<Window> key_window();

  std::vector<std::weak_ptr<Window>> windows_;
  // The application menu sits in the application's first window, the main window; macOS shows it at the
  // top of the screen instead.
  std::weak_ptr<Window> menu_window_;
  GtkWidget* menu_bar_widget_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  std::function<void(std::string_view)> on_menu_event_;
  std::function<void()> on_terminate_;
  std::optional<Event> current_event_;
  std::shared_ptr<ActionTarget> application_;
};

}  // namespace platform::gtk
