// The status item on a session bus with a StatusNotifier host: a private bus daemon, and a watcher of
// ours on it in place of the desktop's panel. Its own program, since the bus must be there before the
// application starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop_app.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "tray/images.hpp"
#include "tray/tray.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// A session bus of its own for the test: `dbus-daemon` on a socket in a fresh folder, starting no services
// (the accessibility bus, for one) on anyone's request.
class PrivateBus {
 public:
  PrivateBus() {
    char dir[] = "/tmp/orvane-bus-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>session</type><listen>" << address_ << "</listen>"
                                     << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                                        "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    char program[] = "dbus-daemon";
    char nofork[] = "--nofork";
    char nopidfile[] = "--nopidfile";
    char* argv[] = {program, config.data(), nofork, nopidfile, nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~PrivateBus() {
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // The address once the daemon listens; empty when it did not start within the bound.
  std::string wait_ready() {
    for (int i = 0; pid_ && i < 100; ++i) {
      if (std::filesystem::exists(dir_ / "bus")) return address_;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// The StatusNotifierWatcher, served on a thread of its own; a host registers with it when the test says so,
// as a panel that starts after the program does.
class Watcher {
 public:
  explicit Watcher(std::string address) : thread_([this, address = std::move(address)] { serve(address); }) {
    if (ready_.get_future().wait_for(10s) != std::future_status::ready) failed_ = true;
  }
  ~Watcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return !failed_ && connection_; }
  GDBusConnection* connection() const { return connection_; }
  // How often the application has asked whether a host is registered.
  int host_questions() const { return host_questions_.load(); }
  void register_host() {
    host_.store(true);
    g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  }
  // The bus name and object path of the item registered, once one is.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard g(mutex_);
    return item_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    if (connection_ && node &&
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr)) {
      g_bus_own_name_on_connection(
          connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->ready_.set_value(); },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
    } else {
      ready_.set_value();
      failed_ = true;
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard g(self->mutex_);
      // An item names its object path, or a bus name at the standard path.
      if (service[0] == '/') {
        self->item_.emplace(sender, service);
      } else {
        self->item_.emplace(service, "/StatusNotifierItem");
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const std::string_view p = property;
    if (p == "IsStatusNotifierHostRegistered") {
      ++self->host_questions_;
      return g_variant_new_boolean(self->host_.load());
    }
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::promise<void> ready_;
  std::atomic<bool> host_{false};
  std::atomic<int> host_questions_{0};
  bool failed_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
  std::thread thread_;
};

// A method call on the bus from the main thread, whose loop keeps running meanwhile (the item answers
// from it); null when no answer came within the bound.
GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                   const char* method, GVariant* parameters) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
  };
  auto* outcome = new Outcome;
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        o->done = true;
      },
      outcome);
  // The call's own time-out ends it, so the outcome is always settled before it is freed.
  desktop::pump_until([outcome] { return outcome->done; }, 10s);
  GVariant* reply = outcome->reply;
  if (outcome->done) delete outcome;
  return reply;
}

// One property of the item, as text.
std::string item_property(Watcher& watcher, const char* property) {
  auto item = watcher.item();
  GVariant* reply = bus_call(watcher.connection(), item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The labels and ids of the item's menu, as the host reads them.
std::vector<std::pair<std::string, int>> menu_entries(Watcher& watcher, const std::string& menu_path) {
  std::vector<std::pair<std::string, int>> entries;
  GVariant* reply = bus_call(watcher.connection(), watcher.item()->first, menu_path, "com.canonical.dbusmenu",
                             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entries.emplace_back(label, id);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StatusItem, IsAStatusNotifierItemWithTheImagesAndTheMenuWhenAHostIsThere) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    const char* asked = std::getenv("ORVANE_DESKTOP");
    if (asked && std::string_view(asked) == "1") FAIL() << "a desktop was asked for and there is no display";
    GTEST_SKIP() << "no display: run under scripts/desktop_env";
  }
  PrivateBus bus;
  const std::string address = bus.wait_ready();
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  Watcher watcher(address);
  ASSERT_TRUE(watcher.ok());

  switch (desktop::open_display()) {
    case desktop::Display::Absent:
      GTEST_SKIP() << "no usable display: run under scripts/desktop_env";
    case desktop::Display::Unusable:
      FAIL() << "a desktop was asked for and GTK cannot open the display";
    case desktop::Display::Usable:
      break;
  }
  auto shell = desktop::start_app();
  ASSERT_TRUE(shell.ok()) << shell.error();
  // No host yet: the item waits for one.
  ASSERT_TRUE(desktop::pump_until([&] { return watcher.host_questions() > 0; }, 10s));
  EXPECT_FALSE(watcher.item().has_value());
  // A panel starts after the program.
  watcher.register_host();
  ASSERT_TRUE(desktop::pump_until([&] { return watcher.item().has_value(); }, 10s));

  // The idle image, written where the host looks for it by name.
  const std::filesystem::path icons = item_property(watcher, "IconThemePath");
  const std::string idle = item_property(watcher, "IconName");
  ASSERT_FALSE(idle.empty());
  const auto idle_png = tray::idle_png();
  EXPECT_EQ(file_bytes(icons / (idle + ".png")), std::vector<std::uint8_t>(idle_png.begin(), idle_png.end()));

  // The program's own menu, the one a right click pops up.
  const std::string menu_path = item_property(watcher, "Menu");
  std::vector<std::pair<std::string, int>> entries;
  desktop::pump_until(
      [&] {
        entries = menu_entries(watcher, menu_path);
        return entries.size() >= 2;
      },
      10s);
  std::vector<std::string> labels;
  for (auto& [label, id] : entries) labels.push_back(label);
  EXPECT_THAT(labels, testing::ElementsAre("Show Orvane", "Quit Orvane"));

  // "Show Orvane" brings the main window back.
  auto main = (*shell)->app().get_window("main");
  ASSERT_TRUE(main && main->minimize().ok());
  ASSERT_FALSE(entries.empty());
  GVariant* clicked = bus_call(watcher.connection(), watcher.item()->first, menu_path, "com.canonical.dbusmenu",
                               "Event", g_variant_new("(isvu)", entries[0].second, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  EXPECT_TRUE(desktop::pump_until([&] { return !*main->is_minimized(); }, 10s));

  // Recording switches the image.
  tray::set_recording(true);
  std::string recording;
  EXPECT_TRUE(desktop::pump_until(
      [&] {
        recording = item_property(watcher, "IconName");
        return !recording.empty() && recording != idle;
      },
      10s));
  const auto red_png = tray::recording_png();
  EXPECT_EQ(file_bytes(icons / (recording + ".png")), std::vector<std::uint8_t>(red_png.begin(), red_png.end()));

  // "Quit Orvane" ends the main loop: nothing more is taken for it.
  ASSERT_EQ(entries.size(), 2u);
  GVariant* quit = bus_call(watcher.connection(), watcher.item()->first, menu_path, "com.canonical.dbusmenu",
                            "Event", g_variant_new("(isvu)", entries[1].second, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(quit, nullptr);
  g_variant_unref(quit);
  EXPECT_TRUE(desktop::pump_until([] { return !desktop::gtk_backend().post([] {}); }, 10s));
  EXPECT_TRUE(desktop::gtk_backend().run([] { ADD_FAILURE() << "ran after the loop was stopped"; }).ok());
}

}  // namespace
