#include "platform/linux/gtk_status_item.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/gtk_platform.hpp"

namespace platform::gtk {
namespace {

constexpr int kBusTimeoutMs = 1000;

// A session bus the desktop already runs. GLib would otherwise start one of its own for the X display,
// which outlives the program.
bool session_bus_running() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  const bool found = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return found;
}

struct MenuAction {
  std::shared_ptr<ActionTarget> target;
  std::string action;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  if (a->target) a->target->perform(a->action);
}

}  // namespace

bool status_notifier_host_present() {
  if (!session_bus_running()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

StatusItem::StatusItem(std::weak_ptr<Platform> platform)
    : platform_(std::move(platform)), host_(status_notifier_host_present()) {}

StatusItem::~StatusItem() {
  if (indicator_) g_object_unref(indicator_);
  if (icon_dir_.empty()) return;
  for (auto& [image, name] : icons_) {
    gchar* path = g_build_filename(icon_dir_.c_str(), (name + ".png").c_str(), nullptr);
    g_remove(path);
    g_free(path);
  }
  g_rmdir(icon_dir_.c_str());
}

void StatusItem::set_image(std::shared_ptr<Image> image) {
  if (!host_ || !image) return;
  if (!indicator_) {
    // The host keeps the item's place under its id, as macOS does under the autosave name.
    const std::string id = autosave_name_.empty() ? "status-item" : autosave_name_;
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    gchar* dir = g_dir_make_tmp("orvane-status-XXXXXX", nullptr);
    if (dir) {
      icon_dir_ = dir;
      g_free(dir);
      app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    }
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_new()));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  // The host reads icons by name from a folder, so each image is written there once.
  auto [it, made] = icons_.try_emplace(image.get(), "icon-" + std::to_string(icons_.size()));
  if (made && !icon_dir_.empty()) {
    gchar* path = g_build_filename(icon_dir_.c_str(), (it->second + ".png").c_str(), nullptr);
    const auto& png = image->png();
    g_file_set_contents(path, reinterpret_cast<const gchar*>(png.data()), static_cast<gssize>(png.size()), nullptr);
    g_free(path);
  }
  app_indicator_set_icon_full(indicator_, it->second.c_str(), "");
}

void StatusItem::set_target(std::shared_ptr<ActionTarget> target) {
  target_ = std::move(target);
  ask_for_menu();
}

void StatusItem::set_action(std::string_view selector) {
  action_ = std::string(selector);
  ask_for_menu();
}

// Once the button has its target and action, and after the code that set them has finished building the
// menu, the item's action runs once as for a right click so that the program pops its menu up here.
void StatusItem::ask_for_menu() {
  if (asked_ || !indicator_ || !target_ || action_.empty() || !(mask_ & kRightMouseUpMask)) return;
  asked_ = true;
  struct Ask {
    std::weak_ptr<Platform> platform;
    std::shared_ptr<ActionTarget> target;
    std::string action;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* ask = static_cast<Ask*>(data);
        if (auto p = ask->platform.lock()) {
          p->set_current_event(Event{kRightMouseUp, 0});
          ask->target->perform(ask->action);
          p->set_current_event(std::nullopt);
        }
        return G_SOURCE_REMOVE;
      },
      new Ask{platform_, target_, action_}, [](gpointer data) { delete static_cast<Ask*>(data); });
}

void StatusItem::pop_up_status_item_menu(std::shared_ptr<Menu> menu) {
  if (!indicator_ || !menu) return;
  GtkWidget* gtk_menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : menu->items()) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
    if (!item.separator) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_item), new MenuAction{item.target, item.action},
                            [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
      if (!first) first = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
  if (first) app_indicator_set_secondary_activate_target(indicator_, first);
}

}  // namespace platform::gtk
