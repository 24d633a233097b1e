/*
 * Ties the windows, plugins and router of one application to a backend and answers what its pages
 * ask. `run` enters the backend's loop, which calls `start`; that installs operations, handlers
 * and the asset scheme before it opens the configured windows and runs the setup hook. From then
 * on, page calls arrive through `invoke` or `call_plugin`, which both look up the calling window
 * by label first and reply through a responder, while asset requests go to `serve`. Several
 * installed handlers capture the shell itself, so the destructor detaches the platform's handlers.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>

#include "net/runtime.hpp"
#include "platform/platform.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/serve.hpp"
#include "util/echo.hpp"

namespace shell {

using ojson = nlohmann::ordered_json;

namespace {

// Labels are keys of the pages' calls and events: letters, digits and `-/:_`, as the pages use them.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    // `std::isalnum` is undefined for negative values other than EOF, which a plain char holding a
    // non-ASCII byte can be.
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Used for synchronous and asynchronous operations alike, so a page reads the same wording
// whichever kind threw.
PluginResult failed(std::string_view plugin, std::string_view op, std::string_view what) {
  return util::err(fmt::format("{} failed: {}", operation_name(plugin, op), what));
}

// The operation is a copy: the task may outlive the shell's router.
boost::asio::awaitable<void> run_operation(AsyncOperation operation, PluginCall call, std::string plugin,
                                           std::string op, PluginResponder respond) {
  // A placeholder, replaced either by the operation's result or by the error built in the handler.
  PluginResult result = util::err("");
  try {
    result = co_await operation(std::move(call));
  } catch (const std::exception& e) {
    // An operation that throws still owes its page an answer.
    result = failed(plugin, op, e.what());
  }
  // Outside the try block, so an exception from `respond` is not taken for a failure of the
  // operation and answered a second time.
  respond(std::move(result));
}

}  // namespace

// Tries XDG_DATA_HOME, then HOME, then the temporary directory; a variable that is set but empty
// counts as unset. With only HOME set, the identifier "demo" gives ".local/share/demo" under the
// home directory.
std::filesystem::path default_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / std::string(identifier);
}

struct Shell::Impl {
  Impl(Builder b, Context c, Backend& be, Options o)
      : builder(std::move(b)), context(std::move(c)), backend(be), options(std::move(o)) {}

  Builder builder;
  Context context;
  // Borrowed, not owned.
  Backend& backend;
  Options options;
  std::shared_ptr<Application> app;
  std::vector<std::string> plugins;
  // `std::less<>` lets `plugin_settings` search with a string view without building a string.
  std::map<std::string, ojson, std::less<>> settings;
  PluginRouter router;
  // Tells the destructor whether `start` got as far as installing the platform handlers.
  bool started = false;
};

Shell::Shell(Builder builder, Context context, Backend& backend, Options options)
    : impl_(std::make_unique<Impl>(std::move(builder), std::move(context), backend, std::move(options))) {
  // Reads `options` and `context` from `impl_` because the constructor's parameters have been
  // moved from by now.
  auto dir = impl_->options.data_dir.value_or(default_data_dir(impl_->context.identifier));
  impl_->app = std::make_shared<Application>(std::move(dir));
  // Captures the backend and not the shell; the destructor removes this poster, since application
  // handles can outlive both.
  impl_->app->set_main_poster([&backend](std::function<void()> task) { return backend.post(std::move(task)); });
}

Shell::~Shell() {
  // Handles to the application outlive this shell: nothing may reach the backend through them any more.
  impl_->app->set_main_poster(nullptr);
  if (impl_->started) {
    platform::current().set_menu_event_handler(nullptr);
    platform::current().set_terminate_handler(nullptr);
  }
}

// The order matters: operations, handlers and the asset scheme must be in place before the first
// window opens, because its page may load assets and make calls. The setup hook comes last and can
// find the configured windows.
util::Result<void> Shell::start() {
  auto& p = platform::current();
  auto handle = impl_->app->handle();
  plugins::install_core(impl_->router, *this);
  for (auto& name : impl_->builder.plugins()) {
    auto it = impl_->context.plugins.find(name);
    // Recorded before the plugin is installed, so its settings can already be looked up during
    // installation; a plugin without configuration gets null.
    impl_->settings[name] = it == impl_->context.plugins.end() ? ojson(nullptr) : it->second;
    impl_->plugins.push_back(name);
    plugins::install_plugin(impl_->router, name, handle);
  }
  p.set_menu_event_handler([this, handle](std::string_view id) {
    // Without a menu handler in the builder, menu events are ignored.
    if (auto& h = impl_->builder.menu_handler()) h(handle, id);
  });
  p.set_terminate_handler([this] { stop(); });
  impl_->backend.register_asset_scheme([this](std::string_view path) { return serve(path); });
  // Set before any window opens, so that the destructor also clears the handlers when a window or
  // the setup hook fails.
  impl_->started = true;
  for (auto& w : impl_->context.windows) {
    if (!w.create) continue;
    auto opened = open_window(w);
    // The first failure ends the start; windows opened before it are not closed here.
    if (!opened) return std::move(opened).take_error();
  }
  if (auto& setup = impl_->builder.setup_hook()) {
    auto r = setup(handle);
    if (!r) return util::err(fmt::format("error while running the setup step: {}", r.error()));
  }
  return {};
}

// `outcome` is written inside the loop's callback and read after the loop has ended. A failure of
// the loop itself takes precedence over the result of `start`.
util::Result<void> Shell::run(const std::function<void()>& on_ready) {
  util::Result<void> outcome;
  auto loop = impl_->backend.run([&] {
    outcome = start();
    // Stopping here lets `backend.run` return so that the error can be reported; `on_ready` is
    // skipped.
    if (!outcome) return stop();
    if (on_ready) on_ready();
  });
  if (!loop) return loop;
  return outcome;
}

void Shell::stop() { impl_->backend.stop(); }

AppHandle Shell::app() const { return impl_->app->handle(); }
const Context& Shell::context() const { return impl_->context; }
const std::vector<std::string>& Shell::plugins() const { return impl_->plugins; }

// Returns a reference, so an unknown plugin needs an object that outlives the call: a static JSON
// value, null by default.
const ojson& Shell::plugin_settings(std::string_view plugin) const {
  static const ojson none;
  auto it = impl_->settings.find(plugin);
  return it == impl_->settings.end() ? none : it->second;
}

// Checks the label, creates the native window, applies the configuration while it is not yet shown
// by this method, then wraps, shows and registers it. Both label checks come before
// `create_window`, so a refused label leaves no native window behind.
util::Result<std::shared_ptr<Window>> Shell::open_window(const WindowConfig& c) {
  if (!valid_label(c.label))
    return util::err("a window label is made of letters, digits and the characters `-/:_`, and is not empty");
  if (impl_->app->window(c.label))
    return util::err(fmt::format("a window labelled `{}` already exists", util::echo(c.label)));
  // Views into the context's assets, handed to the backend without copying the script text.
  std::vector<std::string_view> scripts;
  if (impl_->context.assets)
    for (auto& s : impl_->context.assets->injected) scripts.push_back(s.source);
  auto made = impl_->backend.create_window(c.label, c.url, scripts);
  if (!made) return std::move(made).take_error();
  auto& native = *made->window;
  native.set_content_size(c.size.width, c.size.height);
  if (c.min_size) native.set_min_size(c.min_size->width, c.min_size->height);
  native.set_title(c.title);
  if (c.hidden_title) native.set_title_visibility(platform::kTitleHidden);
  if (c.title_bar_style == TitleBarStyle::Overlay) native.set_title_bar_style(platform::TitleBarStyle::Overlay);
  if (c.traffic_light_position)
    native.set_traffic_light_inset(c.traffic_light_position->x, c.traffic_light_position->y);
  if (c.transparent) {
    native.set_opaque(false);
    native.set_background_clear();
  }
  if (c.theme) {
    auto name = *c.theme == Theme::Dark ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
    if (auto a = platform::current().appearance_named(name)) native.set_appearance(*a);
  }
  native.set_has_shadow(c.shadow);
  // Adds one bit to the current behaviour; a plain assignment would drop the flags already set.
  if (c.visible_on_all_workspaces)
    native.set_collection_behavior(native.collection_behavior() | platform::kCollectionCanJoinAllSpaces);
  // Takes over the native window and web view, so `made` is empty afterwards and `native` is not
  // used below.
  auto w = std::make_shared<Window>(c, std::move(*made), impl_->app);
  // Goes through `Window` and not the native object, because `Window` also records the flag that
  // `is_always_on_top` reports. The results are dropped: these calls fail only on a closed window,
  // and this one has just been made.
  if (c.always_on_top) (void)w->set_always_on_top(true);
  if (c.content_protected) (void)w->set_content_protected(true);
  if (c.visible) (void)w->show();
  // A window that starts hidden or cannot take focus is not focused, even when `focus` is set.
  if (c.visible && c.focus && c.focusable) (void)w->set_focus();
  // Comes last, so a lookup by label finds this window only once it is set up; until then a call
  // made under the label is answered with "no window labelled".
  impl_->app->add_window(c.label, w);
  return w;
}

AssetResponse Shell::serve(std::string_view path) const {
  if (!impl_->context.assets) return AssetResponse{.status = 404, .headers = {}, .body = {}};
  return serve_asset(*impl_->context.assets, impl_->context.csp, path);
}

void Shell::invoke(std::string_view window, std::string command, InvokeBody body, Responder respond) {
  auto caller = impl_->app->window(window);
  if (!caller) return respond(util::err(fmt::format("no window labelled `{}`", util::echo(window))));
  // Every window of the application's own pages may call every command; a page from elsewhere none.
  if (!caller->is_local())
    return respond(
        util::err(fmt::format("command `{}` refused: the page in window `{}` is not one of the application's own",
                              util::echo(command), util::echo(window))));
  // Moves `command` and `respond` away, so the code below must use `inv.command` and
  // `inv.respond`.
  Invocation inv{std::move(command), std::move(body), impl_->app->handle(), std::string(window), std::move(respond)};
  auto& handler = impl_->builder.invoke();
  // True means the handler has taken the call and owes the answer; false, or no handler at all,
  // leads to the refusal below.
  if (handler && handler(inv)) return;
  inv.respond(util::err(unknown_command_refusal(inv.command)));
}

// Each stage answers and returns on failure: caller, capability, router, arguments, then the
// operation. Permission is checked before the router, so a forbidden operation gets the refusal
// even if it is not registered.
void Shell::call_plugin(std::string_view window, std::string_view plugin, std::string_view op, const ojson& args,
                        PluginResponder respond) {
  auto caller = impl_->app->window(window);
  if (!caller) return respond(util::err(fmt::format("no window labelled `{}`", util::echo(window))));
  const auto& capability = impl_->context.capability;
  if (auto allowed = capability.check(plugin, op, window, caller->is_local()); !allowed)
    return respond(std::move(allowed).take_error());
  const auto* operation = impl_->router.find(plugin, op);
  if (!operation)
    return respond(util::err(fmt::format("{} is not available on this platform", operation_name(plugin, op))));
  auto parsed = read_plugin_args(plugin, op, operation->args, args);
  if (!parsed) return respond(std::move(parsed).take_error());
  PluginCall call{std::string(window), std::move(*parsed), capability.scope(plugin)};
  if (auto* now = std::get_if<SyncOperation>(&operation->body)) {
    // Runs on the calling thread and answers before returning; a `std::exception` becomes an error
    // result, so the page still gets its reply.
    PluginResult result = util::err("");
    try {
      result = (*now)(call);
    } catch (const std::exception& e) {
      result = failed(plugin, op, e.what());
    }
    return respond(std::move(result));
  }
  // The strings are copied and the call is moved into the coroutine, because the views in this
  // method's parameters may end before the task does.
  net::spawn(run_operation(std::get<AsyncOperation>(operation->body), std::move(call), std::string(plugin),
                           std::string(op), std::move(respond)),
             operation_name(plugin, op));
}

}  // namespace shell
