/*
 * Runs the application inside the test process and drives its pages by script. `open_display`
 * points the environment at a temporary folder and creates the GTK backend, `start_app` builds the
 * shell on that backend, and the page functions then find a web view by its window's label. The
 * backend, the folder and the shell are function-local statics shared by these steps, so they must
 * be called in that order. Waiting goes through `pump_until`, which runs the main loop on the
 * calling thread, so script callbacks and the `PageServer` handler run inside the wait.
 */
#include "desktop_app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/run.hpp"
#include "config/context.hpp"
#include "net/endpoints.hpp"
#include "platform/linux/gtk_platform.hpp"
#include "platform/sim/audio_sim.hpp"
#include "platform/sim/sim_system_services.hpp"
#include "platform/sim/system_audio_sim.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace desktop {
namespace {

// Empty until `open_display` has created a backend; `start_app` takes an empty pointer to mean
// that no display is open.
std::unique_ptr<shell::gtk::Backend>& backend() {
  static std::unique_ptr<shell::gtk::Backend> b;
  return b;
}

std::filesystem::path& data_dir() {
  static std::filesystem::path dir;
  return dir;
}

// Set only once `Shell::start` has succeeded, so a non-null pointer means a started application.
shell::Shell*& the_shell() {
  static shell::Shell* s = nullptr;
  return s;
}

// What an asynchronous script call left behind; shared with its callback, which may come after the
// caller stopped waiting.
struct Outcome {
  bool done = false;
  util::Result<std::string> result = util::err("no answer");
};

// Consumes both arguments: the value is unreferenced and the error freed, so the caller must not
// use either afterwards. The text is JSON, so a returned string keeps its quotes, while a boolean
// gives the bare `true` that `wait_for_page` compares with.
util::Result<std::string> read_value(JSCValue* value, GError* error) {
  if (!value) {
    std::string message = error ? error->message : "the script failed";
    g_clear_error(&error);
    return util::err(message);
  }
  gchar* json = jsc_value_to_json(value, 0);
  // There is no JSON text for a value such as `undefined`, and the pointer is then null.
  std::string text = json ? json : "undefined";
  g_free(json);
  g_object_unref(value);
  return text;
}

// Shared tail of both script calls, whose finish functions differ only in name. `data` is the
// callback's own heap-allocated reference; deleting it frees the `Outcome` if the waiter has
// already given up.
template <class Finish>
void settle(GObject* source, GAsyncResult* result, gpointer data, Finish finish) {
  auto* outcome = static_cast<std::shared_ptr<Outcome>*>(data);
  GError* error = nullptr;
  JSCValue* value = finish(WEBKIT_WEB_VIEW(source), result, &error);
  (*outcome)->result = read_value(value, error);
  (*outcome)->done = true;
  delete outcome;
}

// A script that throws still sets `done`, so its message comes back as the result; the error here
// means only that no callback ran in time.
util::Result<std::string> wait(const std::shared_ptr<Outcome>& outcome, std::chrono::milliseconds timeout) {
  if (!pump_until([&] { return outcome->done; }, timeout)) return util::err("the page did not answer in time");
  return outcome->result;
}

}  // namespace

Display open_display() {
  // The first answer is kept, failures included, so the environment is changed at most once per
  // process.
  static std::optional<Display> display;
  if (display) return *display;
  const char* name = std::getenv("DISPLAY");
  const char* asked = std::getenv("ORVANE_DESKTOP");
  // Only the exact value `1` counts as a request. This one result serves all three failures below:
  // no display name, no temporary folder, no backend.
  const Display missing = asked && std::string_view(asked) == "1" ? Display::Unusable : Display::Absent;
  if (!name || !*name) {
    display = missing;
    return *display;
  }
  // Everything the run keeps (WebKit's storage and caches, the application's data) goes to a fresh
  // folder, never to the user's.
  auto pattern = (std::filesystem::temp_directory_path() / "orvane-desktop-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so afterwards `pattern` holds the name of the
  // folder it created.
  if (!mkdtemp(pattern.data())) {
    display = missing;
    return *display;
  }
  data_dir() = pattern;
  // Registered after `data_dir()` has constructed its static, so at exit the handler runs before
  // that path is destroyed.
  std::atexit(remove_data_dir);
  // These must be set before the backend is created, because GLib remembers its user folders once
  // it has looked them up. The first entry spells out `std::pair` so that the list's element type
  // can be deduced.
  for (auto [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                   {"XDG_CONFIG_HOME", "config"}, {"HOME", "home"}}) {
    std::error_code ignored;
    std::filesystem::create_directory(data_dir() / folder, ignored);
    setenv(variable, (data_dir() / folder).c_str(), 1);
  }
  // The web process's sandbox cannot write a shader cache there, and says so for every shader.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  // Without a session bus of the run's own, GLib finds or starts one through the display and the
  // accessibility bus is started on it, both outliving the test: a bus nobody listens on keeps them out.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (data_dir() / "no-bus").string()).c_str(), 1);
  auto made = shell::gtk::Backend::create();
  display = made ? Display::Usable : missing;
  if (made) backend() = std::move(*made);
  return *display;
}

util::Result<shell::Shell*> start_app() {
  if (the_shell()) return the_shell();
  if (!backend()) return util::err("the display is not open");
  auto endpoints = net::endpoints();
  endpoints.probe_address = "127.0.0.1:1";
  net::set_endpoints(std::move(endpoints));
  // Only the window layer is the GTK one; audio, system audio and the launcher are simulated. All
  // are installed before the shell is constructed.
  if (auto r = platform::install({.window_layer = std::make_shared<platform::gtk::Platform>(),
                                  .audio_host = platform::audio::sim::host(),
                                  .system_audio = platform::system_audio::sim::host(),
                                  .launcher = std::make_shared<platform::sim::SimLauncher>()});
      !r)
    return std::move(r).take_error();
  if (auto r = platform::install_system_services(platform::sim::SimSystemServices{}.services()); !r)
    return std::move(r).take_error();
  auto* s = new shell::Shell(app::make_builder(), app::build_context_on_thread(config::build_context), *backend(),
                             {data_dir() / "app"});
  shell::gtk::attach(*backend(), *s);
  // Until `start` returns successfully `the_shell()` stays null, so `web_view` finds nothing while
  // startup is still running.
  if (auto r = s->start(); !r) return std::move(r).take_error();
  the_shell() = s;
  return s;
}

void remove_data_dir() {
  // The `error_code` overload keeps a failed removal from throwing, which would terminate the
  // process inside an exit handler. A second call finds nothing left to remove.
  std::error_code ignored;
  if (!data_dir().empty()) std::filesystem::remove_all(data_dir(), ignored);
}

shell::gtk::Backend& gtk_backend() { return *backend(); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short tick wakes the blocking iteration, so the deadline is seen even when nothing happens.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked before the first iteration, so a condition that already holds succeeds even with a
  // zero or negative timeout. Afterwards it is checked once per iteration, so `done` should be
  // cheap.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

// The pointer is borrowed and no reference is added, so callers look the view up again instead of
// keeping it.
WebKitWebView* web_view(std::string_view label) {
  if (!the_shell()) return nullptr;
  auto w = the_shell()->app().get_window(label);
  if (!w) return nullptr;
  auto* view = dynamic_cast<shell::gtk::WebView*>(w->web_view().get());
  return view ? view->view() : nullptr;
}

util::Result<std::string> call_in_page(std::string_view label, std::string_view body,
                                       std::chrono::milliseconds timeout, const char* world) {
  WebKitWebView* view = web_view(label);
  if (!view) return util::err("no web view labelled " + std::string(label));
  auto outcome = std::make_shared<Outcome>();
  // The length is passed explicitly, so `body` need not end in a null character. No cancellable is
  // given, so a script that outlasts the timeout goes on running. The body needs a `return`:
  // `return 1 + 1;` gives `2`, while `1 + 1;` gives `undefined`.
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        settle(source, result, data, webkit_web_view_call_async_javascript_function_finish);
      },
      new std::shared_ptr<Outcome>(outcome));
  return wait(outcome, timeout);
}

util::Result<std::string> evaluate(std::string_view label, std::string_view script, std::chrono::milliseconds timeout) {
  WebKitWebView* view = web_view(label);
  if (!view) return util::err("no web view labelled " + std::string(label));
  auto outcome = std::make_shared<Outcome>();
  // Here the result is the value of the script's last expression, without a `return`: `1 + 1`
  // gives `2`. The null world name selects the page's own world.
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        settle(source, result, data, webkit_web_view_evaluate_javascript_finish);
      },
      new std::shared_ptr<Outcome>(outcome));
  return wait(outcome, timeout);
}

util::Result<void> wait_for_page(std::string_view label, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool loaded = pump_until(
      [&] {
        // Looked up on every round, since the window may not exist yet. A view that has not begun
        // to load is not loading either, hence the check on the address as well.
        WebKitWebView* view = web_view(label);
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return view && !webkit_web_view_is_loading(view) && uri && std::string_view(uri).starts_with("app://localhost/");
      },
      timeout);
  if (!loaded) return util::err("the page did not load in time");
  // Both stages share one timeout: if loading takes 4 of 30 seconds, the bridge has 26 left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto answer = call_in_page(label, "return await window.__ORVANE__.invoke('has_beta_features');", left);
  if (!answer) return std::move(answer).take_error();
  if (*answer != "true") return util::err("the bridge answered " + *answer);
  return {};
}

util::Result<void> wait_for_load(std::string_view label, std::string_view address, std::chrono::milliseconds timeout) {
  const bool loaded = pump_until(
      [&] {
        WebKitWebView* view = web_view(label);
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        // The match is on the exact text, so `address` must be what the view shows in the end,
        // after redirects and with the same trailing slash.
        return view && !webkit_web_view_is_loading(view) && uri && address == uri;
      },
      timeout);
  if (!loaded) return util::err("the web view did not show " + std::string(address) + " in time");
  return {};
}

util::Result<std::unique_ptr<PageServer>> PageServer::start(std::string html) {
  std::unique_ptr<PageServer> s(new PageServer(std::move(html)));
  s->server_ = soup_server_new("server-header", "orvane-test", nullptr);
  // The null path makes this the handler for every path. It holds a raw pointer to the server
  // object, which stays valid because the object is on the heap and cannot be copied.
  soup_server_add_handler(
      s->server_, nullptr,
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        ++self->requests_;
        soup_server_message_set_status(message, 200, nullptr);
        // libsoup passes the path without its query, so `/a?x=1` gets the answer registered for
        // `/a`.
        auto it = self->answers_.find(std::string_view(path ? path : ""));
        if (it == self->answers_.end()) {
          // The body is copied, so a later `answer` call cannot alter a response still being sent.
          soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, self->html_.data(),
                                           self->html_.size());
          return;
        }
        for (const auto& [name, value] : it->second.headers)
          soup_message_headers_append(soup_server_message_get_response_headers(message), name.c_str(), value.c_str());
        soup_server_message_set_response(message, it->second.type.c_str(), SOUP_MEMORY_COPY, it->second.body.data(),
                                         it->second.body.size());
      },
      s.get(), nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose a free port, which is read back below from the listening
  // address.
  if (!soup_server_listen_local(s->server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error ? error->message : "cannot listen";
    g_clear_error(&error);
    return util::err(message);
  }
  GSList* uris = soup_server_get_uris(s->server_);
  if (uris) s->port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (!s->port_) return util::err("the page server has no port");
  return s;
}

PageServer::~PageServer() {
  if (!server_) return;
  // Disconnecting first stops requests from reaching the handler, whose pointer to this object is
  // about to become invalid.
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

void PageServer::answer(std::string path, std::string type, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  // A second answer for the same path replaces the first, and may be given while the server is
  // running.
  answers_.insert_or_assign(std::move(path), Answer{std::move(type), std::move(body), std::move(headers)});
}

std::string PageServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace desktop
