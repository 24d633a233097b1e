#pragma once
// The shell's own facilities and the plugins it implements, each adding its operations to the router.
// A granted operation that no install adds answers that it is not available on this platform.
#include <filesystem>
#include <string_view>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/plugin.hpp"

namespace shell {
class Shell;
}

namespace shell::plugins {

// Application information: `name`, `version`, `shell_version`, `identifier`, `bundle_type`, from the context.
void install_app(PluginRouter& router, const Context& context);
// Events: `listen`, `unlisten`, `emit`, `emit_to`.
void install_events(PluginRouter& router, AppHandle app);
// Windows: the queries and controls the capability may grant; web views: window creation and the list.
void install_windows(PluginRouter& router, Shell& shell);
// The opener's `open_url`, through the platform's launcher, within the opener's scope.
void install_opener(PluginRouter& router);
// The HTTP plugin's `fetch`, within its scope.
void install_http(PluginRouter& router);
// The key-value store: JSON files in `data_dir`, written after every change.
void install_store(PluginRouter& router, std::filesystem::path data_dir);

// The facilities every shell has, whichever plugins the program registers.
void install_core(PluginRouter& router, Shell& shell);
// A plugin the program registered by name; one the shell does not implement adds nothing.
void install_plugin(PluginRouter& router, std::string_view name, const AppHandle& app);

}  // namespace shell::plugins
