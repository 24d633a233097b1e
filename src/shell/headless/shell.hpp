#pragma once
// The headless shell: the main loop is an event loop on the calling thread, windows live on the
// installed platform (the simulated one), and pages are whoever calls `invoke` and `plugin`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"
#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

namespace shell::headless {

struct Options {
  // Replaces the per-application data directory derived from the identifier.
  std::optional<std::filesystem::path> data_dir;
};

// The user's data directory joined with the application's identifier.
std::filesystem::path default_data_dir(std::string_view identifier);

class Shell {
 public:
  Shell(Builder builder, Context context, Options options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Initialises the plugins in their order, opens the windows the configuration creates at start and
  // runs the setup step once; the setup step's error is returned. The calling thread becomes the main
  // thread.
  util::Result<void> start();
  // Runs the main loop until stop() (from any thread) or `terminate:`; once it runs: start(), then
  // `on_ready`. A failed start ends the loop with its error.
  util::Result<void> run(const std::function<void()>& on_ready);
  void stop();
  // Runs the tasks posted to the main thread so far; for callers that drive the loop themselves.
  std::size_t run_pending();

  AppHandle app() const;
  const Context& context() const;
  // Plugin names in the order they were initialised, and the settings each was given (null for none).
  const std::vector<std::string>& plugins() const;
  const nlohmann::ordered_json& plugin_settings(std::string_view plugin) const;

  util::Result<std::shared_ptr<Window>> open_window(const WindowConfig& config);

  // A page in `window` invokes a command; on the main thread. Exactly one answer reaches `respond`.
  void invoke(std::string_view window, std::string command, InvokeBody body, Responder respond);
  // A page in `window` calls a plugin operation; on the main thread.
  util::Result<nlohmann::ordered_json> plugin(std::string_view window, std::string_view plugin, std::string_view op,
                                              const nlohmann::ordered_json& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::headless
