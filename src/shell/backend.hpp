#pragma once
// What a shell backend does for the shell core: native windows with their web views, the main loop and
// posting to it, the scheme that serves the application's pages, and scripts evaluated in a page. Everything
// that does not depend on how a window is drawn (windows by label, a page's calls, plugins, events, asset
// serving) is the core's; the headless backend and the GTK one only implement this.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window.hpp"
#include "util/result.hpp"

namespace shell {

// One answer of the asset scheme; header names in lower case.
struct AssetResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Answers a path under the application's origin.
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// The web view of one window. Used on the main thread only.
class WebView {
 public:
  virtual ~WebView() = default;
  // Hands one event to the page's listener `listener`; `message` is the JSON text {"event", "payload"}.
  virtual void deliver_event(std::uint64_t listener, std::string message) = 0;
  // The address of the page it shows now: a path under the application's origin or an absolute URL.
  virtual std::string uri() const = 0;
};

struct NativeWindow {
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<WebView> web_view;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // On the main thread: a native window whose web view loads `url` (a path under the application's
  // origin, or an absolute URL) and runs `init_scripts` at the start of every page, in order.
  virtual util::Result<NativeWindow> create_window(std::string_view label, std::string_view url,
                                                   std::span<const std::string_view> init_scripts) = 0;
  // From any thread; false once the loop has ended. Tasks run in the order they were posted.
  virtual bool post(std::function<void()> task) = 0;
  // Runs the main loop on the calling thread until `stop`; `on_ready` runs once, from inside the loop.
  virtual util::Result<void> run(std::function<void()> on_ready) = 0;
  // From any thread.
  virtual void stop() = 0;
  // Every page load of a window goes to `handler`; before the first window opens.
  virtual void register_asset_scheme(AssetHandler handler) = 0;
};

}  // namespace shell
