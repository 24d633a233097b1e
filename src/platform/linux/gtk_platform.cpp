/*
 * Builds the application menu from a `MenuBar` and routes each chosen item either to the
 * menu-event handler or to `perform`, which acts on the application or on the key window. Windows
 * are held weakly, so their callers keep them alive, and one of them hosts the menu bar and its
 * accelerators. `create_window` and `set_main_menu` may come in either order, because both end in
 * `attach_menu_bar`. The platform must be owned by a `shared_ptr`: menu items, status items and
 * the application target reach it through `weak_from_this`.
 */
#include "platform/linux/gtk_platform.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <variant>

#include "platform/linux/gtk_status_item.hpp"

namespace platform::gtk {
namespace {

struct Standard {
  Predefined item;
  const char* title;
  guint key;  // 0: none
  GdkModifierType modifiers;
};

// The standard items with a Linux counterpart, with the usual GTK titles and accelerators. Services and
// Hide Others have none and are left out of the menu.
constexpr Standard kStandard[] = {
    {Predefined::About, "About", 0, GdkModifierType(0)},
    {Predefined::Hide, "Hide", GDK_KEY_h, GDK_CONTROL_MASK},
    {Predefined::ShowAll, "Show All", 0, GdkModifierType(0)},
    {Predefined::Quit, "Quit", GDK_KEY_q, GDK_CONTROL_MASK},
    {Predefined::Undo, "Undo", GDK_KEY_z, GDK_CONTROL_MASK},
    {Predefined::Redo, "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    {Predefined::Cut, "Cut", GDK_KEY_x, GDK_CONTROL_MASK},
    {Predefined::Copy, "Copy", GDK_KEY_c, GDK_CONTROL_MASK},
    {Predefined::Paste, "Paste", GDK_KEY_v, GDK_CONTROL_MASK},
    {Predefined::SelectAll, "Select All", GDK_KEY_a, GDK_CONTROL_MASK},
    {Predefined::Fullscreen, "Full Screen", GDK_KEY_F11, GdkModifierType(0)},
    {Predefined::Minimize, "Minimize", GDK_KEY_m, GDK_CONTROL_MASK},
    {Predefined::Maximize, "Zoom", 0, GdkModifierType(0)},
    {Predefined::CloseWindow, "Close Window", GDK_KEY_w, GDK_CONTROL_MASK},
};

// Null marks a predefined item with no entry in the table, which `set_main_menu` takes as the sign
// to leave it out.
const Standard* standard(Predefined p) {
  for (auto& s : kStandard)
    if (s.item == p) return &s;
  return nullptr;
}

// What one menu item does when chosen: a standard action, or its id sent to the menu-event handler.
struct ItemAction {
  // Weak because the platform holds the menu bar, whose items hold these actions; a strong pointer
  // would close a cycle and keep the platform alive.
  std::weak_ptr<Platform> platform;
  std::function<void(Platform&)> act;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  if (auto p = action->platform.lock()) action->act(*p);
}

// The signal connection owns the `ItemAction`: GLib calls the deleter when the closure goes away,
// as it does when the item is destroyed.
void connect(GtkWidget* item, std::weak_ptr<Platform> platform, std::function<void(Platform&)> act) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated),
                        new ItemAction{std::move(platform), std::move(act)},
                        [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
}

// Null means the item is not an editing command, so `perform` goes on to the window actions.
const char* editing_command(Predefined p) {
  switch (p) {
    case Predefined::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case Predefined::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case Predefined::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case Predefined::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case Predefined::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case Predefined::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

}  // namespace

// The shared application as an action target: it answers `terminate:`.
class Platform::Application : public ActionTarget {
 public:
  explicit Application(std::weak_ptr<Platform> platform) : platform_(std::move(platform)) {}
  void perform(std::string_view selector) override {
    if (selector != "terminate:") return;
    if (auto p = platform_.lock()) p->terminate();
  }

 private:
  std::weak_ptr<Platform> platform_;
};

Platform::Platform() : accelerators_(gtk_accel_group_new()) {}

Platform::~Platform() {
  if (menu_bar_widget_) g_object_unref(menu_bar_widget_);
  g_object_unref(accelerators_);
}

std::shared_ptr<platform::Window> Platform::create_window() {
  auto w = std::make_shared<Window>();
  // Entries whose window is freed or has lost its widget are dropped here, so the list does not
  // grow with each window opened and closed.
  std::erase_if(windows_, [](auto& weak) {
    auto live = weak.lock();
    return !live || !live->widget();
  });
  windows_.push_back(w);
  // While the hosting window object lives, later windows get neither the bar nor the accelerators.
  // Once it is freed, the next window created takes its place.
  if (!menu_window_.lock()) {
    menu_window_ = w;
    gtk_window_add_accel_group(GTK_WINDOW(w->widget()), accelerators_);
    attach_menu_bar();
  }
  return w;
}

std::vector<std::shared_ptr<platform::Window>> Platform::windows() {
  std::vector<std::shared_ptr<platform::Window>> out;
  for (auto& weak : windows_)
    if (auto w = weak.lock(); w && w->widget()) out.push_back(w);
  return out;
}

util::Result<void> Platform::set_main_menu(const MenuBar& bar) {
  GtkWidget* widget = gtk_menu_bar_new();
  // A new widget's reference is floating; sinking it gives the platform a reference of its own, so
  // the bar survives with no window to hold it.
  g_object_ref_sink(widget);
  const std::weak_ptr<Platform> self = weak_from_this();
  for (const auto& submenu : bar) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators_);
    bool after_separator = true;
    for (const auto& entry : submenu.items) {
      GtkWidget* item = nullptr;
      if (std::holds_alternative<Separator>(entry)) {
        // Items left out may leave two separators side by side, or one at the top.
        if (after_separator) continue;
        item = gtk_separator_menu_item_new();
      } else if (auto* own = std::get_if<CustomItem>(&entry)) {
        item = gtk_menu_item_new_with_label(own->title.c_str());
        gtk_widget_set_sensitive(item, own->enabled);
        // Only a one-character equivalent becomes a shortcut, always with Control: "n" gives
        // Ctrl+N. An empty or longer one adds none.
        if (own->key_equivalent.size() == 1)
          gtk_widget_add_accelerator(item, "activate", accelerators_, gdk_unicode_to_keyval(own->key_equivalent[0]),
                                     GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
        // The id is copied because the item outlives this call's `bar`. The handler is looked up
        // when the item is chosen, so it may be set or replaced after the menu is built.
        connect(item, self, [id = own->id](Platform& p) {
          if (p.on_menu_event_) p.on_menu_event_(id);
        });
      } else if (const auto* s = standard(std::get<Predefined>(entry))) {
        item = gtk_menu_item_new_with_label(s->title);
        if (s->key) gtk_widget_add_accelerator(item, "activate", accelerators_, s->key, s->modifiers, GTK_ACCEL_VISIBLE);
        connect(item, self, [p = s->item](Platform& platform) { platform.perform(p); });
      }
      // Skipping before the flag is updated is what merges separators: in About, separator,
      // Services, separator, Hide, Services makes no item, the flag stays true and the second
      // separator is dropped.
      if (!item) continue;
      after_separator = std::holds_alternative<Separator>(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), title);
  }
  // The old bar leaves its window before the new one is attached, then the platform's own
  // reference to it is released.
  if (menu_bar_widget_) {
    if (GtkWidget* parent = gtk_widget_get_parent(menu_bar_widget_))
      gtk_container_remove(GTK_CONTAINER(parent), menu_bar_widget_);
    g_object_unref(menu_bar_widget_);
  }
  menu_bar_widget_ = widget;
  attach_menu_bar();
  return {};
}

void Platform::attach_menu_bar() {
  auto w = menu_window_.lock();
  // A bar that already has a parent is left where it is, since a GTK widget can sit in only one
  // container.
  if (!w || !w->widget() || !menu_bar_widget_ || gtk_widget_get_parent(menu_bar_widget_)) return;
  w->set_menu_bar(menu_bar_widget_);
}

void Platform::set_menu_event_handler(std::function<void(std::string_view)> handler) {
  on_menu_event_ = std::move(handler);
}

std::shared_ptr<platform::StatusItem> Platform::status_item_with_length(double) {
  return std::make_shared<StatusItem>(weak_from_this());
}

std::optional<Event> Platform::current_event() { return current_event_; }

std::shared_ptr<ActionTarget> Platform::shared_application() {
  if (!application_) application_ = std::make_shared<Application>(weak_from_this());
  return application_;
}

void Platform::set_terminate_handler(std::function<void()> handler) { on_terminate_ = std::move(handler); }

void Platform::terminate() {
  if (on_terminate_) on_terminate_();
}

std::optional<std::string> Platform::appearance_named(std::string_view name) {
  if (name == "NSAppearanceNameAqua" || name == "NSAppearanceNameDarkAqua") return std::string(name);
  return std::nullopt;
}

// Prefers the active window, else the first visible one in creation order. With none active and
// the first of three hidden, the second is returned if visible; null when no window qualifies.
std::shared_ptr<Window> Platform::key_window() {
  std::shared_ptr<Window> fallback;
  for (auto& weak : windows_) {
    auto w = weak.lock();
    if (!w || !w->widget()) continue;
    if (gtk_window_is_active(GTK_WINDOW(w->widget()))) return w;
    if (!fallback && w->is_visible()) fallback = w;
  }
  return fallback;
}

// Items for the whole application are handled first, as they need no window. The rest act on the
// key window and do nothing without one.
void Platform::perform(Predefined item) {
  switch (item) {
    case Predefined::About:
      gtk_show_about_dialog(nullptr, "program-name", g_get_application_name(), nullptr);
      return;
    case Predefined::Hide:
      for (auto& w : windows()) w->miniaturize();
      return;
    case Predefined::ShowAll:
      for (auto& w : windows()) w->deminiaturize();
      return;
    case Predefined::Quit:
      return terminate();
    default:
      break;
  }
  auto w = key_window();
  if (!w) return;
  // An editing command ends here even when the content is not a web view, so it never reaches the
  // window actions.
  if (const char* command = editing_command(item)) {
    if (w->content() && WEBKIT_IS_WEB_VIEW(w->content()))
      webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(w->content()), command);
    return;
  }
  GtkWindow* gw = GTK_WINDOW(w->widget());
  switch (item) {
    case Predefined::Fullscreen: {
      // The state is read from GDK at each choice, so the toggle also follows changes made by the
      // window manager. An unrealized window has no GDK window and is asked to go full screen.
      GdkWindow* gdk = gtk_widget_get_window(w->widget());
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(gw);
      } else {
        gtk_window_fullscreen(gw);
      }
      return;
    }
    case Predefined::Minimize:
      return w->miniaturize();
    case Predefined::Maximize:
      return w->zoom();
    case Predefined::CloseWindow:
      // A close request, as the window's own close button makes.
      return gtk_window_close(gw);
    default:
      return;
  }
}

}  // namespace platform::gtk
