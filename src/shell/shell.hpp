#pragma once
// The shell core: the application and its windows by label, the one entry for a page's calls (a native
// command, or a plugin operation through the router), the plugins in their order, and the answers of the
// asset scheme. It drives one backend (headless or GTK) for what depends on how windows are drawn.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"
#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "shell/plugin.hpp"
#include "shell/window.hpp"

namespace shell {

struct Options {
  // Replaces the per-application data directory derived from the identifier.
  std::optional<std::filesystem::path> data_dir;
};

// The user's data directory joined with the application's identifier.
std::filesystem::path default_data_dir(std::string_view identifier);

class Shell {
 public:
  // `backend` outlives the shell.
  Shell(Builder builder, Context context, Backend& backend, Options options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // On the main thread: initialises the plugins in their order, registers the asset scheme, opens the
  // windows the configuration creates at start and runs the setup step once; the setup step's error is
  // returned.
  util::Result<void> start();
  // Runs the backend's main loop until `stop` (from any thread) or `terminate:`; once it runs: `start`,
  // then `on_ready`. A failed start ends the loop with its error.
  util::Result<void> run(const std::function<void()>& on_ready);
  void stop();

  AppHandle app() const;
  const Context& context() const;
  // Plugin names in the order they were initialised, and the settings each was given (null for none).
  const std::vector<std::string>& plugins() const;
  const nlohmann::ordered_json& plugin_settings(std::string_view plugin) const;

  // On the main thread.
  util::Result<std::shared_ptr<Window>> open_window(const WindowConfig& config);

  // A page in `window` invokes a command; on the main thread. Exactly one answer reaches `respond`.
  void invoke(std::string_view window, std::string command, InvokeBody body, Responder respond);
  // A page in `window` calls a plugin operation; on the main thread. Exactly one answer reaches
  // `respond`: before this returns, or later from a runtime worker for an asynchronous operation.
  void call_plugin(std::string_view window, std::string_view plugin, std::string_view op,
                   const nlohmann::ordered_json& args, PluginResponder respond);

  // What a window receives for `path` under the application's origin.
  AssetResponse serve(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
