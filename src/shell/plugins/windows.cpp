/*
 * Registers the window operations a page can call, under the plugin names "window" and "webview".
 * An operation on one window resolves its label argument through the application handle, calls the
 * window, and answers with JSON or the error it met. Two tables supply the plain queries and
 * controls, and a loop over each turns its rows into router entries. Creating a window takes
 * another path: the arguments become a configuration with defaults filled in, and the shell opens
 * it. The operations registered here are synchronous.
 */
#include <fmt/format.h>

#include "shell/plugins/plugins.hpp"
#include "shell/shell.hpp"
#include "util/echo.hpp"

namespace shell::plugins {
namespace {

using ojson = nlohmann::ordered_json;

// The size the shell gives a page's window when the page names none.
constexpr double kDefaultWidth = 800;
constexpr double kDefaultHeight = 600;
// The sides a window can have, in points: window systems take 16-bit signed coordinates, and the window
// layers turn the sizes into integers.
constexpr double kMinSide = 1;
constexpr double kMaxSide = 32767;

// Shared by the operations that act on one window; `target` reads this argument. Unlike the
// arguments marked `Need::Optional` below, it carries no such mark.
const std::vector<PluginArgSpec> kLabel = {{"label", PluginArgType::String}};

// Turns a window's answer into a plugin answer: a value becomes JSON, an error is moved through
// unchanged.
template <class T>
PluginResult json_of(util::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return ojson(std::move(*r));
}

// The window an operation acts on: any window, whichever page calls.
util::Result<std::shared_ptr<Window>> target(const AppHandle& app, const PluginCall& c) {
  auto label = c.args.str("label");
  auto w = app.get_window(label);
  // The label comes from the page, so it goes through `util::echo` before the message quotes it.
  if (!w) return util::err(fmt::format("no window labelled `{}`", util::echo(label)));
  return w;
}

// Starts from an explicit array so that an application without windows yields [] and not null,
// which is what a default-constructed JSON value would be.
ojson labels(const AppHandle& app) {
  ojson out = ojson::array();
  for (auto& w : app.windows()) out.push_back(w->label());
  return out;
}

using Query = util::Result<bool> (*)(const Window&);
using Control = util::Result<void> (Window::*)();

// Wraps a plain bool so that the configuration lambdas below return the same type as the others; a
// lambda converts to `Query` only when its return type matches exactly.
util::Result<bool> flag(bool value) { return value; }

// The first five rows ask the window itself and fail once it is closed. The last five read its
// configuration, so they report what was configured and have no error to return. The lambdas must
// stay without captures, or they no longer convert to function pointers.
const std::pair<std::string_view, Query> kQueries[] = {
    {"is_visible", [](const Window& w) { return w.is_visible(); }},
    {"is_minimized", [](const Window& w) { return w.is_minimized(); }},
    {"is_maximized", [](const Window& w) { return w.is_maximized(); }},
    {"is_focused", [](const Window& w) { return w.is_focused(); }},
    {"is_always_on_top", [](const Window& w) { return w.is_always_on_top(); }},
    {"is_decorated", [](const Window& w) { return flag(w.config().decorations); }},
    {"is_resizable", [](const Window& w) { return flag(w.config().resizable); }},
    {"is_maximizable", [](const Window& w) { return flag(w.config().maximizable); }},
    {"is_minimizable", [](const Window& w) { return flag(w.config().minimizable); }},
    {"is_closable", [](const Window& w) { return flag(w.config().closable); }},
};

// Only `Window` methods without arguments and without a result value fit here; one such as
// `set_always_on_top(bool)` needs its own registration.
const std::pair<std::string_view, Control> kControls[] = {
    {"minimize", &Window::minimize},
    {"unminimize", &Window::unminimize},
    {"show", &Window::show},
    {"set_focus", &Window::set_focus},
    {"toggle_maximize", &Window::toggle_maximize},
    {"start_dragging", &Window::start_dragging},
};

// Reads one side of a new window. An absent argument gives `fallback`, which is not range-checked;
// a given one must lie from 1 to 32767 inclusive, so 0.5 and 32768 are refused. The error text
// names `create_webview_window`, which ties this helper to that operation.
util::Result<double> side(const PluginArgs& a, std::string_view key, double fallback) {
  const auto v = a.opt_number(key);
  if (!v) return fallback;
  // Written as a negated "in range" test because comparisons with NaN are false: NaN is refused
  // here, while `*v < kMinSide || *v > kMaxSide` would let it through.
  if (!(*v >= kMinSide && *v <= kMaxSide))
    return util::err(fmt::format("{} refused argument `{}`: a window side is {} to {} points, got {}",
                                 operation_name("webview", "create_webview_window"), key, kMinSide, kMaxSide, *v));
  return *v;
}

// Builds the configuration for `create_webview_window`. Fields not assigned here keep the defaults
// of `WindowConfig`. For example, a label and a width of 1000 give a visible, focused, decorated
// 1000 by 600 window on index.html. The label is not validated here; `Shell::open_window` does
// that.
util::Result<WindowConfig> page_window(const PluginArgs& a) {
  WindowConfig c;
  c.label = a.str("label");
  c.url = a.opt_str("url").value_or("index.html");
  c.title = a.str("title");
  // Width is checked before height, so when both are out of range the page reads the error about
  // the width.
  auto width = side(a, "width", kDefaultWidth);
  if (!width) return std::move(width).take_error();
  auto height = side(a, "height", kDefaultHeight);
  if (!height) return std::move(height).take_error();
  c.size = {*width, *height};
  c.visible = a.opt_bool("visible").value_or(true);
  c.focus = a.opt_bool("focus").value_or(true);
  c.transparent = a.opt_bool("transparent").value_or(false);
  c.decorations = a.opt_bool("decorations").value_or(true);
  c.resizable = a.opt_bool("resizable").value_or(true);
  return c;
}

}  // namespace

// The operations hold copies of the application handle, except the creating one, which holds a
// reference to `shell`: the shell must live as long as that operation can be called.
void install_windows(PluginRouter& router, Shell& shell) {
  const auto app = shell.app();
  for (auto& [op, query] : kQueries) {
    // `query` is a function pointer captured by value, so the operation does not depend on the
    // loop variable.
    router.add("window", op, {kLabel, SyncOperation([app, query](const PluginCall& c) -> PluginResult {
                                auto w = target(app, c);
                                if (!w) return std::move(w).take_error();
                                // The first `*` opens the result and the second the shared
                                // pointer, which `target` has already checked for null.
                                return json_of(query(**w));
                              })});
  }
  for (auto& [op, control] : kControls) {
    router.add("window", op, {kLabel, SyncOperation([app, control](const PluginCall& c) -> PluginResult {
                                auto w = target(app, c);
                                if (!w) return std::move(w).take_error();
                                // A control has no value to report: failure passes on the window's
                                // error, success answers null.
                                if (auto r = ((**w).*control)(); !r) return std::move(r).take_error();
                                return ojson(nullptr);
                              })});
  }
  // Registered apart from `kQueries` because it yields a string, and a `Query` yields a bool.
  router.add("window", "title", {kLabel, SyncOperation([app](const PluginCall& c) -> PluginResult {
                                   auto w = target(app, c);
                                   if (!w) return std::move(w).take_error();
                                   return json_of((*w)->title());
                                 })});
  router.add("window", "get_all_windows",
             {{}, SyncOperation([app](const PluginCall&) -> PluginResult { return labels(app); })});
  // Gives the same list as `get_all_windows`: one label stands for both the window and its web
  // view.
  router.add("webview", "get_all_webviews",
             {{}, SyncOperation([app](const PluginCall&) -> PluginResult { return labels(app); })});
  router.add("webview", "create_webview_window",
             {{{"label", PluginArgType::String},
               {"url", PluginArgType::String, Need::Optional},
               {"title", PluginArgType::String, Need::Optional},
               {"width", PluginArgType::Number, Need::Optional},
               {"height", PluginArgType::Number, Need::Optional},
               {"visible", PluginArgType::Bool, Need::Optional},
               {"focus", PluginArgType::Bool, Need::Optional},
               {"transparent", PluginArgType::Bool, Need::Optional},
               {"decorations", PluginArgType::Bool, Need::Optional},
               {"resizable", PluginArgType::Bool, Need::Optional}},
              SyncOperation([&shell](const PluginCall& c) -> PluginResult {
                // A refused size returns here, before the shell has been asked to create anything.
                auto config = page_window(c.args);
                if (!config) return std::move(config).take_error();
                // Can still fail on a malformed or already used label, or in the backend. On
                // success the page gets null and addresses the new window by the label it chose.
                auto w = shell.open_window(*config);
                if (!w) return std::move(w).take_error();
                return ojson(nullptr);
              })});
}

}  // namespace shell::plugins
