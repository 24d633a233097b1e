/*
 * Registers simulation actions that open windows, read back what a window's headless web view has
 * recorded, and load a path through the backend. A handler that takes fields reads them one at a
 * time and answers with the first failure, so nothing is opened or loaded for a malformed request.
 * Success with nothing to report is JSON null. The handlers keep references to `shell` and
 * `backend`, so both must outlive the registered actions.
 */
#include <fmt/format.h>

#include "app/headless/protocol.hpp"
#include "platform/platform.hpp"
#include "util/base64.hpp"
#include "util/echo.hpp"

namespace app::headless {
namespace {

using ojson = nlohmann::ordered_json;

util::Result<std::string> text(const nlohmann::json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return util::err(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

util::Result<std::shared_ptr<shell::Window>> window_of(shell::Shell& shell, const nlohmann::json& req,
                                                       const char* key) {
  auto label = text(req, key);
  if (!label) return std::move(label).take_error();
  auto w = shell.app().get_window(*label);
  if (!w) return util::err(fmt::format("no window labelled `{}`", util::echo(*label)));
  return w;
}

}  // namespace

void register_shell_sim_actions(shell::Shell& shell, shell::headless::Backend& backend) {
  register_sim_action("window.create", [&shell](const nlohmann::json& req) -> SimResult {
    auto label = text(req, "label");
    if (!label) return std::move(label).take_error();
    auto url = text(req, "url");
    if (!url) return std::move(url).take_error();
    shell::WindowConfig config;
    config.label = *label;
    config.url = *url;
    auto w = shell.open_window(config);
    if (!w) return std::move(w).take_error();
    return ojson(nullptr);
  });
  // A window of the process that the shell does not manage, as a panel of the system's would be.
  register_sim_action("window.unmanaged", [](const nlohmann::json&) -> SimResult {
    (void)platform::current().create_window();
    return ojson(nullptr);
  });
  register_sim_action("window.scripts", [&shell](const nlohmann::json& req) -> SimResult {
    auto w = window_of(shell, req, "label");
    if (!w) return std::move(w).take_error();
    // The cast gives null both for a window with no web view and for a view of another kind, so
    // one error covers the two.
    auto* view = dynamic_cast<shell::headless::WebView*>((*w)->web_view().get());
    if (!view) return util::err("the window has no headless web view");
    return ojson(view->take_scripts());
  });
  register_sim_action("window.dropped_scripts", [&shell](const nlohmann::json& req) -> SimResult {
    auto w = window_of(shell, req, "label");
    if (!w) return std::move(w).take_error();
    auto* view = dynamic_cast<shell::headless::WebView*>((*w)->web_view().get());
    if (!view) return util::err("the window has no headless web view");
    return ojson{{"dropped", view->dropped_scripts()}};
  });
  // `window` has to name an existing window or the request is refused, but the load itself depends
  // on `path` alone.
  register_sim_action("fetch", [&shell, &backend](const nlohmann::json& req) -> SimResult {
    auto w = window_of(shell, req, "window");
    if (!w) return std::move(w).take_error();
    auto path = text(req, "path");
    if (!path) return std::move(path).take_error();
    auto response = backend.load(*path);
    if (!response) return std::move(response).take_error();
    ojson headers = ojson::object();
    // The headers become one JSON object, so when a name repeats, the last value replaces the
    // earlier one.
    for (auto& [name, value] : response->headers) headers[name] = value;
    // The body goes out as base64 because a JSON string must be valid UTF-8, which an image, for
    // one, is not.
    return ojson{{"status", response->status},
                 {"headers", std::move(headers)},
                 {"body_b64", util::base64_encode(response->body)}};
  });
}

}  // namespace app::headless
