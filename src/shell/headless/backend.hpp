#pragma once
// The headless backend: the main loop is an event loop on the calling thread, native windows come from
// the installed window layer, and a web view records what it was given instead of showing a page. The
// page is whoever drives the shell core (the stdio protocol, tests).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/backend.hpp"

namespace shell::headless {

// Records the scripts evaluated in it until they are taken. Nobody may ever take them, so the record is
// bounded: past kMaxScripts scripts or kMaxScriptBytes bytes, the oldest scripts are dropped and counted.
class WebView : public shell::WebView {
 public:
  static constexpr std::size_t kMaxScripts = 4096;
  static constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

  WebView(std::string url, std::vector<std::string> init_scripts)
      : url_(std::move(url)), init_scripts_(std::move(init_scripts)) {}

  // Recorded as the script `event_script` writes.
  void deliver_event(std::uint64_t listener, std::string message) override;
  // A headless page never navigates away from the one it was opened with.
  std::string uri() const override { return url_; }

  const std::string& url() const { return url_; }
  const std::vector<std::string>& init_scripts() const { return init_scripts_; }
  // The scripts evaluated since the last call and still recorded, oldest first.
  std::vector<std::string> take_scripts();
  // How many evaluated scripts were dropped from the record without being taken, since the page opened.
  std::uint64_t dropped_scripts() const { return dropped_; }

 private:
  std::string url_;
  std::vector<std::string> init_scripts_;
  std::deque<std::string> scripts_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

class Backend : public shell::Backend {
 public:
  Backend();
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  util::Result<NativeWindow> create_window(std::string_view label, std::string_view url,
                                           std::span<const std::string_view> init_scripts) override;
  bool post(std::function<void()> task) override;
  util::Result<void> run(std::function<void()> on_ready) override;
  void stop() override;
  void register_asset_scheme(AssetHandler handler) override;

  // Runs the tasks posted so far, for callers that drive the loop themselves.
  std::size_t run_pending();
  // A window loads `path` under the application's origin.
  util::Result<AssetResponse> load(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::headless
