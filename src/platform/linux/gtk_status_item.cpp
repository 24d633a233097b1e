#include "platform/linux/gtk_status_item.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/gtk_platform.hpp"

namespace platform::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long the watcher may take to say whether a host is there.
constexpr int kHostQuestionMs = 10'000;
// How long a new indicator may take to register with the watcher before it is made again, and how often.
// The library looks the session bus up twice at once and, when the watcher's answer comes first, never
// registers at all (and keeps a reference to itself that is never released).
constexpr guint kRegistrationWaitMs = 3'000;
constexpr int kMaxAttempts = 5;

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

// Whether a property reply says yes.
bool says_yes(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool yes = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return yes;
}

}  // namespace

StatusItem::StatusItem(std::weak_ptr<Platform> platform)
    : platform_(std::move(platform)), cancel_(g_cancellable_new()) {
  if (!session_bus_running()) return;
  // The watch also keeps the bus connection up, so the indicator finds it ready.
  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
        static_cast<StatusItem*>(self)->watcher_appeared(bus);
      },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusItem*>(self)->watcher_vanished(); },
      this, nullptr);
}

StatusItem::~StatusItem() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_) g_bus_unwatch_name(watch_);
  watcher_vanished();
  if (registration_wait_) g_source_remove(registration_wait_);
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (icon_dir_.empty()) return;
  for (auto& [image, name] : icons_) {
    gchar* path = g_build_filename(icon_dir_.c_str(), (name + ".png").c_str(), nullptr);
    g_remove(path);
    g_free(path);
  }
  g_rmdir(icon_dir_.c_str());
}

void StatusItem::watcher_appeared(GDBusConnection* bus) {
  watcher_vanished();
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Listening before asking, so a host that registers in between is not missed.
  host_signal_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        static_cast<StatusItem*>(self)->host_registered();
      },
      this, nullptr);
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQuestionMs, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // No answer in time: a host that registers later says so. Cancelled: the item is gone.
        if (!reply) {
          g_error_free(error);
          return;
        }
        const bool yes = says_yes(reply);
        g_variant_unref(reply);
        if (yes) static_cast<StatusItem*>(self)->host_registered();
      },
      this);
}

void StatusItem::watcher_vanished() {
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
  host_signal_ = 0;
  g_clear_object(&bus_);
  host_ = false;
}

void StatusItem::host_registered() {
  host_ = true;
  if (!indicator_ && image_) make_indicator();
}

void StatusItem::make_indicator() {
  ++attempts_;
  // The host keeps the item's place under its id, as macOS does under the autosave name.
  const std::string id = autosave_name_.empty() ? "status-item" : autosave_name_;
  indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon_dir_.empty()) {
    gchar* dir = g_dir_make_tmp("orvane-status-XXXXXX", nullptr);
    if (dir) {
      icon_dir_ = dir;
      g_free(dir);
    }
  }
  if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_new()));
  if (menu_) show_menu();
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  show_image();
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     auto* item = static_cast<StatusItem*>(self);
                     if (connected && item->registration_wait_) {
                       g_source_remove(item->registration_wait_);
                       item->registration_wait_ = 0;
                     }
                   }),
                   this);
  registration_wait_ = g_timeout_add(
      kRegistrationWaitMs,
      [](gpointer self) -> gboolean {
        auto* item = static_cast<StatusItem*>(self);
        item->registration_wait_ = 0;
        item->registration_due();
        return G_SOURCE_REMOVE;
      },
      this);
  ask_for_menu();
}

// The indicator has not registered in time: when the watcher is there and the indicator has no hold of
// it, it never will. It is disposed of at once, which takes its object off the bus whoever still holds it,
// and made again.
void StatusItem::registration_due() {
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  if (connected || !host_ || attempts_ >= kMaxAttempts) return;
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_run_dispose(G_OBJECT(indicator_));
  g_clear_object(&indicator_);
  make_indicator();
}

void StatusItem::set_image(std::shared_ptr<Image> image) {
  if (!image) return;
  image_ = std::move(image);
  if (indicator_) {
    show_image();
  } else if (host_) {
    make_indicator();
  }
}

void StatusItem::show_image() {
  // The host reads icons by name from a folder, so each image is written there once.
  auto [it, made] = icons_.try_emplace(image_.get(), "icon-" + std::to_string(icons_.size()));
  if (made && !icon_dir_.empty()) {
    gchar* path = g_build_filename(icon_dir_.c_str(), (it->second + ".png").c_str(), nullptr);
    const auto& png = image_->png();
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

// Once the button has its target and action, the item is shown, and the code that set them has finished
// building the menu, the item's action runs once as for a right click so that the program pops its menu
// up here.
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
  if (!menu) return;
  menu_ = std::move(menu);
  if (indicator_) show_menu();
}

void StatusItem::show_menu() {
  GtkWidget* gtk_menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : menu_->items()) {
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
