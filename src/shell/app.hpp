#pragma once
// The web-view shell's application handle: what native modules use to reach windows, emit events to
// the pages, find the per-application data directory and post work to the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace shell {

class Application;
class Window;

// A cheap, copyable, thread-safe handle to the one application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  explicit operator bool() const noexcept { return app_ != nullptr; }
  Application& app() const { return *app_; }

  // Sends the event to every window's page (and every native listener), from any thread. Payload members
  // keep the order they were written in.
  util::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  // Only to the page of the window labelled `target`.
  util::Result<void> emit_to(std::string_view target, std::string_view event,
                             const nlohmann::ordered_json& payload) const;
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::filesystem::path app_data_dir() const;
  util::Result<void> run_on_main_thread(std::function<void()> task) const;

 private:
  std::shared_ptr<Application> app_;
};

}  // namespace shell
