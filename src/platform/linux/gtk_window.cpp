/*
 * Drives one GTK 3 top-level window holding a vertical box, with the menu bar packed at its start
 * and the content at its end. Setters store the requested value first where there is one to
 * report, then act on the widget if it still exists, so getters keep answering after the window is
 * gone. GTK signals write back into the object: one tracks the iconified state, the other nulls
 * window_ when the widget is destroyed. Titles and sizes are recomputed from stored values by
 * show_title and apply_sizes.
 */
#include "platform/linux/gtk_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace platform::gtk {
namespace {

// The event carries the complete new state, so the flag is recomputed on changes such as
// maximizing too, and stays true if the window is still iconified.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer miniaturized) {
  *static_cast<bool*>(miniaturized) = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // FALSE lets GTK pass the event on to further handlers.
  return FALSE;
}

void on_destroyed(GtkWidget*, gpointer slot) { *static_cast<GtkWidget**>(slot) = nullptr; }

}  // namespace

// GTK itself owns the reference to a top-level window, which is why the object destroys window_
// rather than unreferencing it. The window stays hidden here; showing the box early means that
// showing the window later reveals both.
Window::Window() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), &miniaturized_);
  // Whoever ends the window (the user through the shell, GTK at exit), this object stops touching it.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), &window_);
}

Window::~Window() {
  // Closing comes first, while the fields that the signal handlers write to still exist. The
  // references to content and menu bar are separate from the box's and are released afterwards.
  close();
  if (content_) g_object_unref(content_);
  if (menu_bar_) g_object_unref(menu_bar_);
}

void Window::set_content(GtkWidget* content) {
  if (!window_) return;
  if (content_) {
    // The box gives up its reference here; the one held in content_ keeps the widget alive until
    // the next line.
    gtk_container_remove(GTK_CONTAINER(box_), content_);
    g_object_unref(content_);
  }
  content_ = GTK_WIDGET(g_object_ref(content));
  // Packing at the end leaves the start for the menu bar, so the two can be set in either order.
  // The content expands to take all spare height.
  gtk_box_pack_end(GTK_BOX(box_), content_, TRUE, TRUE, 0);
  gtk_widget_show(content_);
}

void Window::set_menu_bar(GtkWidget* bar) {
  if (!window_) return;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  if (menu_bar_) g_object_unref(menu_bar_);
  menu_bar_ = GTK_WIDGET(g_object_ref(bar));
  // The bar takes height from the window, so recorded sizes have to be applied again with it
  // included.
  apply_sizes();
}

void Window::set_level(std::int64_t level) {
  level_ = level;
  if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), level >= kFloatingWindowLevel);
}

void Window::set_collection_behavior(std::uint64_t behavior) {
  collection_behavior_ = behavior;
  if (!window_) return;
  if (behavior & kCollectionCanJoinAllSpaces) {
    gtk_window_stick(GTK_WINDOW(window_));
  } else {
    gtk_window_unstick(GTK_WINDOW(window_));
  }
}

void Window::set_style_mask(std::uint64_t mask) {
  style_mask_ = mask;
  if (!window_) return;
  // A non-activating panel: clicking it leaves the focus where it was.
  const bool takes_focus = (mask & kStyleNonactivatingPanel) == 0;
  gtk_window_set_accept_focus(GTK_WINDOW(window_), takes_focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), takes_focus);
}

bool Window::set_class(std::string_view class_name) {
  if (class_name != "NSWindow" && class_name != "NSPanel") return false;
  class_name_ = std::string(class_name);
  return true;
}

void Window::set_opaque(bool opaque) {
  if (!window_ || opaque) return;
  // A see-through window needs a visual with alpha, chosen before the window first shows; a screen
  // without one keeps the window opaque.
  if (gtk_widget_get_realized(window_)) return;
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, visual);
    // Stops GTK from painting the theme's background over the transparent area.
    gtk_widget_set_app_paintable(window_, TRUE);
  }
}

void Window::set_background_clear() {
  // Acts on the present content alone: called before set_content, or with a widget that is not a
  // web view, it does nothing.
  if (content_ && WEBKIT_IS_WEB_VIEW(content_)) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(content_), &clear);
  }
}

void Window::set_title_visibility(std::int64_t visibility) {
  title_visibility_ = visibility;
  show_title();
}

void Window::set_appearance(std::string_view appearance_name) {
  // Any name other than the dark one compared below, the empty one included, turns the dark
  // preference off.
  appearance_ = std::string(appearance_name);
  // GTK 3 has one look per application, not per window.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               appearance_name == "NSAppearanceNameDarkAqua", nullptr);
}

void Window::order_out() {
  if (window_) gtk_widget_hide(window_);
}

void Window::make_key_and_order_front() {
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool Window::is_zoomed() const { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }

void Window::zoom() {
  if (!window_) return;
  if (is_zoomed()) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void Window::perform_window_drag() {
  if (!window_) return;
  // Gives a copy of the event being handled, to be freed below, or null outside event handling,
  // when there is no press to start a drag from.
  GdkEvent* event = gtk_get_current_event();
  if (!event) return;
  guint button = 0;
  gdouble x = 0;
  gdouble y = 0;
  // A move drag needs the pressed button, the root coordinates and the time of the event. A motion
  // event, for example, yields no button and starts nothing.
  if (gdk_event_get_button(event, &button) && gdk_event_get_root_coords(event, &x, &y))
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(button), static_cast<gint>(x),
                               static_cast<gint>(y), gdk_event_get_time(event));
  gdk_event_free(event);
}

void Window::set_title(std::string_view title) {
  title_ = std::string(title);
  show_title();
}

void Window::show_title() {
  // Hiding the title blanks the widget's text and leaves title_ alone, so making it visible again
  // restores it.
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), title_visibility_ == kTitleHidden ? "" : title_.c_str());
}

bool Window::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

void Window::set_visible(bool visible) {
  if (!window_) return;
  if (visible) {
    gtk_widget_show(window_);
  } else {
    gtk_widget_hide(window_);
  }
}

void Window::miniaturize() {
  if (!window_) return;
  // Without a window manager no state event follows; the request is what the program sees.
  miniaturized_ = true;
  gtk_window_iconify(GTK_WINDOW(window_));
}

void Window::deminiaturize() {
  if (!window_) return;
  miniaturized_ = false;
  gtk_window_deiconify(GTK_WINDOW(window_));
}

bool Window::is_key() const { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }

void Window::make_key() {
  // Presenting also shows the window if it was hidden.
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void Window::set_content_size(double width, double height) {
  content_size_ = {width, height};
  apply_sizes();
}

void Window::set_min_size(double width, double height) {
  min_size_ = {width, height};
  apply_sizes();
}

// Reapplies both recorded sizes on each call; a size that was not asked for is left to GTK. With
// content of 800 by 600 and a bar whose natural height is 28, the window is resized to 800 by 628.
// Fractions are cut off, so 600.9 counts as 600.
void Window::apply_sizes() {
  if (!window_) return;
  gint bar = 0;
  // A bar that no longer sits in this window's box takes no height here and counts as 0.
  if (menu_bar_ && gtk_widget_get_parent(menu_bar_) == box_) gtk_widget_get_preferred_height(menu_bar_, nullptr, &bar);
  if (content_size_)
    gtk_window_resize(GTK_WINDOW(window_), static_cast<gint>((*content_size_)[0]),
                      static_cast<gint>((*content_size_)[1]) + bar);
  if (min_size_) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>((*min_size_)[0]);
    hints.min_height = static_cast<gint>((*min_size_)[1]) + bar;
    // The mask names the minimum alone, so the zeroed fields of hints are ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
}

void Window::close() {
  // Destroying emits "destroy", which already nulls window_ through on_destroyed; a second close
  // finds null and does nothing.
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
}

}  // namespace platform::gtk
