#pragma once
// A window of the shell, by label, with the shell's window operations, its web view and access to its
// native window.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/window.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "util/result.hpp"

namespace shell {

class Application;
class PageInbox;

class Window {
 public:
  Window(WindowConfig config, NativeWindow native, std::weak_ptr<Application> app);

  const std::string& label() const { return config_.label; }
  const std::string& url() const { return config_.url; }
  // What the window was made with (decorations, resizable, ...).
  const WindowConfig& config() const { return config_; }
  // Whether the page the window has committed (not one still loading) is one of the application's own,
  // served under its origin.
  bool is_local() const;

  util::Result<void> show();
  util::Result<void> hide();
  util::Result<void> minimize();
  util::Result<void> unminimize();
  util::Result<void> set_focus();
  util::Result<void> set_always_on_top(bool on);
  util::Result<void> set_content_protected(bool on);
  util::Result<void> set_title(std::string_view title);
  util::Result<void> toggle_maximize();
  util::Result<void> start_dragging();
  // Closes the window without a close request and forgets its label.
  util::Result<void> destroy();

  util::Result<bool> is_visible() const;
  util::Result<bool> is_minimized() const;
  util::Result<bool> is_focused() const;
  util::Result<bool> is_maximized() const;
  util::Result<bool> is_always_on_top() const;
  util::Result<bool> is_content_protected() const;
  util::Result<std::string> title() const;

  // The window-decorations plugin's operations.
  util::Result<void> create_overlay_titlebar();
  util::Result<void> set_traffic_lights_inset(float x, float y);

  // The NSWindow behind the web view; null once the window is gone.
  std::shared_ptr<platform::Window> ns_window() const;
  // The page's web view; null once the window is gone. On the main thread.
  std::shared_ptr<WebView> web_view() const;
  // The messages its pages posted that wait to be read or handed on. On the main thread.
  const std::shared_ptr<PageInbox>& inbox() const { return inbox_; }
  void deliver_event(std::uint64_t listener, std::string message);

 private:
  template <class F>
  auto with_native(F&& f) const -> util::Result<decltype(f(std::declval<platform::Window&>()))>;

  WindowConfig config_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::Window> native_;
  std::shared_ptr<WebView> web_view_;
  std::weak_ptr<Application> app_;
  std::shared_ptr<PageInbox> inbox_;
  bool always_on_top_ = false;
  bool content_protected_ = false;
};

}  // namespace shell
