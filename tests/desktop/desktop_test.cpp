#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <set>
#include <thread>

#include "desktop_app.hpp"
#include "desktop_fixture.hpp"
#include "platform/linux/gtk_window.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The distinct colours of what the X server shows of the window: a screenshot, saved as `save_as`.
std::set<std::uint32_t> screenshot_colours(GtkWidget* window, const char* save_as) {
  std::set<std::uint32_t> colours;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return colours;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!shot) return colours;
  gdk_pixbuf_save(shot, save_as, "png", nullptr, nullptr);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(shot);
  return colours;
}

TEST_F(Desktop, TheMainWindowShowsTheApplicationPage) {
  WebKitWebView* view = desktop::web_view("main");
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
  EXPECT_EQ(page("return document.title;"), "\"Orvane\"");
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  EXPECT_TRUE(gtk_widget_get_visible(window));
  // The page gets the configured content size; the menu bar sits above it.
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view)), 1200);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 800);
  // Once the page has shown its first answer and the next frames are drawn, the screen shows text, the
  // header and the background; a blank or failed page is one colour.
  EXPECT_TRUE(desktop::pump_until(
      [] {
        auto r = desktop::evaluate("main", "document.getElementById('online').textContent");
        return r.ok() && *r != "\"\u2026\"";
      },
      20s));
  desktop::pump_until([] { return false; }, 500ms);
  EXPECT_GE(screenshot_colours(window, "main-window.png").size(), 3u);
}

TEST_F(Desktop, CommandsResolveThroughTheBridge) {
  // The probe dials a closed loopback port: a runtime command answering false.
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('check_online');"), "false");
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('has_beta_features', {});"), "true");
  // Raw bytes (an empty recording) arrive as an ArrayBuffer.
  EXPECT_EQ(page("const b = await window.__ORVANE__.invoke('get_recorded_audio');"
                 "return [b instanceof ArrayBuffer, b.byteLength];"),
            "[true,0]");
  EXPECT_EQ(page("try { await window.__ORVANE__.invoke('no_such_command'); return 'resolved'; }"
                 "catch (e) { return e; }"),
            "\"command `no_such_command` not found\"");
  EXPECT_EQ(page("try { await window.__ORVANE__.invoke('order_out_window', {label: 7}); return 'resolved'; }"
                 "catch (e) { return typeof e; }"),
            "\"string\"");
}

TEST_F(Desktop, ANativeEventReachesAPageListener) {
  ASSERT_EQ(page("window.__heard = [];"
                 "await window.__ORVANE__.listen('transcription_state', (m) => window.__heard.push(m));"
                 "return true;"),
            "true");
  // Emitted from another thread, as the runtime's workers do.
  std::thread([app = shell_->app()] { (void)app.emit("transcription_state", {{"state", "started"}}); }).join();
  std::string heard;
  EXPECT_TRUE(desktop::pump_until(
      [&] {
        auto r = desktop::evaluate("main", "JSON.stringify(window.__heard)");
        heard = r.ok() ? *r : "";
        return heard != "\"[]\"";
      },
      10s));
  EXPECT_EQ(heard, R"("[{\"event\":\"transcription_state\",\"payload\":{\"state\":\"started\"}}]")");
}

TEST_F(Desktop, AnInlineScriptWhoseHashIsNotListedDoesNotRun) {
  EXPECT_EQ(page("return await new Promise((resolve) => {"
                 "  document.addEventListener('securitypolicyviolation',"
                 "    (e) => resolve([window.__inline === 1, e.effectiveDirective.startsWith('script-src')]),"
                 "    {once: true});"
                 "  const s = document.createElement('script');"
                 "  s.textContent = 'window.__inline = 1';"
                 "  document.head.append(s);"
                 "});"),
            "[false,true]");
}

TEST_F(Desktop, ARefusedPluginOperationRejectsThePagesPromise) {
  EXPECT_THAT(page("try { await window.__ORVANE__.plugin('window', 'hide', {label: 'main'}); return 'resolved'; }"
                   "catch (e) { return e; }"),
              HasSubstr("plugin operation `window.hide` is not allowed"));
  EXPECT_TRUE(gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(desktop::web_view("main")))));
}

// The item titled `title` in a menu shell and its submenus; null when there is none.
GtkWidget* find_menu_item(GtkWidget* shell, std::string_view title) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c && !found; c = c->next) {
    auto* item = GTK_WIDGET(c->data);
    if (!GTK_IS_MENU_ITEM(item)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (label && label == title) found = item;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_menu_item(sub, title);
  }
  g_list_free(children);
  return found;
}

// The main window's menu bar: the first child of the box that holds the web view.
GtkWidget* menu_bar() {
  GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(desktop::web_view("main")));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = children && GTK_IS_MENU_BAR(children->data) ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return bar;
}

TEST_F(Desktop, AHelpItemOfTheMenuBarSendsItsEventToThePages) {
  GtkWidget* bar = menu_bar();
  ASSERT_NE(bar, nullptr);
  for (auto title : {"Orvane", "Edit", "View", "Window", "Help", "About", "Quit", "Copy", "Full Screen", "Zoom"})
    EXPECT_NE(find_menu_item(bar, title), nullptr) << title;
  // Services and Hide Others have no Linux counterpart.
  EXPECT_EQ(find_menu_item(bar, "Services"), nullptr);
  ASSERT_EQ(page("window.__menu = [];"
                 "await window.__ORVANE__.listen('menu:changelog', (m) => window.__menu.push(m.event));"
                 "return true;"),
            "true");
  GtkWidget* item = find_menu_item(bar, "What's New");
  ASSERT_NE(item, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  EXPECT_TRUE(desktop::pump_until(
      [] {
        auto r = desktop::evaluate("main", "window.__menu.length");
        return r.ok() && *r == "1";
      },
      10s));
}

TEST_F(Desktop, WindowCommandsActOnTheGtkWindowAndRecordWhatLinuxLacks) {
  ASSERT_EQ(page("await window.__ORVANE__.plugin('webview', 'create_webview_window',"
                 "  {label: 'orvane-pip', url: '/pip.html', width: 360, height: 220});"
                 "await window.__ORVANE__.invoke('configure_pip_overlay', {label: 'orvane-pip', stealth: true});"
                 "await window.__ORVANE__.invoke('configure_vt_hud_window', {label: 'orvane-vt-hud'});"
                 "return await window.__ORVANE__.invoke('order_front_window', {label: 'orvane-vt-hud'});"),
            "true");
  auto pip = std::dynamic_pointer_cast<platform::gtk::Window>(shell_->app().get_window("orvane-pip")->ns_window());
  auto hud = std::dynamic_pointer_cast<platform::gtk::Window>(shell_->app().get_window("orvane-vt-hud")->ns_window());
  ASSERT_TRUE(pip && hud);
  EXPECT_EQ(pip->level(), 3);
  EXPECT_EQ(pip->sharing_type(), 0);
  // The panel takes no focus when clicked, and order front / order out show and hide it.
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(hud->widget())));
  EXPECT_TRUE(gtk_widget_get_visible(hud->widget()));
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('order_out_window', {label: 'orvane-vt-hud'});"), "true");
  EXPECT_FALSE(gtk_widget_get_visible(hud->widget()));
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('destroy_pip_window', {label: 'orvane-pip'});"), "true");
  EXPECT_EQ(pip->widget(), nullptr);
}

TEST_F(Desktop, APageThatNavigatedAwayFromTheApplicationsOriginIsRefused) {
  ASSERT_EQ(page("await window.__ORVANE__.plugin('webview', 'create_webview_window',"
                 "  {label: 'orvane-pip', url: '/pip.html', width: 360, height: 220});"
                 "return true;"),
            "true");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  ASSERT_TRUE(desktop::evaluate("orvane-pip", "location.href = 'about:blank'; true").ok());
  ASSERT_TRUE(desktop::wait_for_load("orvane-pip", "about:blank").ok());
  // The page has no bridge and no way to post to native code, and a call in its window's name is refused.
  auto reach =
      desktop::evaluate("orvane-pip", "[typeof window.__ORVANE__, typeof window.webkit?.messageHandlers?.orvane]");
  ASSERT_TRUE(reach.ok()) << reach.error();
  EXPECT_EQ(*reach, R"(["undefined","undefined"])");
  std::optional<shell::CommandResult> refused;
  shell_->invoke("orvane-pip", "has_beta_features", shell::InvokeBody(nlohmann::json::object()),
                 [&](shell::CommandResult r) { refused = std::move(r); });
  ASSERT_TRUE(refused && !*refused);
  EXPECT_THAT(refused->error(), HasSubstr("is not one of the application's own"));
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('destroy_pip_window', {label: 'orvane-pip'});"), "true");
}

// The connectivity probe is a runtime command: its answer comes from a worker, after what the page did next.
TEST_F(Desktop, ACallStillOutWhenItsPageReloadsOrItsWindowGoesIsDropped) {
  ASSERT_EQ(page("await window.__ORVANE__.plugin('webview', 'create_webview_window',"
                 "  {label: 'orvane-pip', url: '/pip.html', width: 360, height: 220});"
                 "return true;"),
            "true");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  const char* reload = "window.__old = true; window.__ORVANE__.invoke('check_online'); location.reload(); true";
  ASSERT_TRUE(desktop::evaluate("orvane-pip", reload).ok());
  ASSERT_TRUE(desktop::pump_until(
      [] {
        auto r = desktop::evaluate("orvane-pip", "window.__old === undefined");
        return r.ok() && *r == "true";
      },
      10s));
  // The new page's bridge works; the old page's answer went nowhere.
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());

  ASSERT_TRUE(desktop::evaluate("orvane-pip", "window.__ORVANE__.invoke('check_online'); true").ok());
  ASSERT_TRUE(shell_->app().get_window("orvane-pip")->destroy().ok());
  // The main page's probe takes as long as the dropped one, which comes back meanwhile.
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('check_online');"), "false");
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('has_beta_features');"), "true");
}

TEST_F(Desktop, AWindowTheUserClosesIsDestroyed) {
  ASSERT_EQ(page("await window.__ORVANE__.plugin('webview', 'create_webview_window',"
                 "  {label: 'orvane-pip', url: '/pip.html', width: 360, height: 220});"
                 "return true;"),
            "true");
  auto pip = std::dynamic_pointer_cast<platform::gtk::Window>(shell_->app().get_window("orvane-pip")->ns_window());
  ASSERT_TRUE(pip);
  // What the window's close button does.
  gtk_window_close(GTK_WINDOW(pip->widget()));
  EXPECT_TRUE(desktop::pump_until([&] { return !shell_->app().get_window("orvane-pip"); }, 10s));
  EXPECT_EQ(pip->widget(), nullptr);
  EXPECT_NE(shell_->app().get_window("main"), nullptr);
}

}  // namespace
