#pragma once
// The headless backend: the main loop is an event loop on the calling thread, native windows come from
// the installed window layer, and a web view records what it was given instead of showing a page. The
// page is whoever drives the shell core (the stdio protocol, tests).
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/backend.hpp"

namespace shell::headless {

class WebView : public shell::WebView {
 public:
  WebView(std::string url, std::vector<std::string> init_scripts)
      : url_(std::move(url)), init_scripts_(std::move(init_scripts)) {}

  void evaluate_script(std::string script) override { scripts_.push_back(std::move(script)); }
  // A headless page never navigates away from the one it was opened with.
  std::string uri() const override { return url_; }

  const std::string& url() const { return url_; }
  const std::vector<std::string>& init_scripts() const { return init_scripts_; }
  // The scripts evaluated since the last call, oldest first.
  std::vector<std::string> take_scripts() { return std::exchange(scripts_, {}); }

 private:
  std::string url_;
  std::vector<std::string> init_scripts_;
  std::vector<std::string> scripts_;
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
