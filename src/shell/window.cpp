/*
 * Puts a lock and a "closed" check in front of a native window and its web view. Operations on the
 * native window go through `with_native`, which runs a callback under the mutex or returns an
 * error when the window is gone. `destroy` takes both pointers out, and from then on those
 * operations fail. Code that needs an object for longer gets a shared copy and uses it outside the
 * lock.
 */
#include "shell/window.hpp"

#include <fmt/format.h>

#include "shell/application.hpp"
#include "shell/origin.hpp"
#include "shell/page_message.hpp"

namespace shell {

// The application is held weakly, so a window does not keep it alive; `destroy` has to check that
// it still exists.
Window::Window(WindowConfig config, NativeWindow native, std::weak_ptr<Application> app)
    : config_(std::move(config)),
      native_(std::move(native.window)),
      web_view_(std::move(native.web_view)),
      app_(std::move(app)),
      inbox_(std::make_shared<PageInbox>()) {}

bool Window::is_local() const {
  // What the web view shows now decides: a page that navigated elsewhere is no longer the application's.
  auto view = web_view();
  // After `destroy` there is no view, and the configured URL decides instead.
  return is_local_url(view ? view->uri() : config_.url);
}

// Runs `f` on the native window and wraps what it returns in a result. The mutex stays held while
// `f` runs, so `destroy` cannot take the window away halfway; keep callbacks short and do not call
// other locking methods of this class from them.
template <class F>
auto Window::with_native(F&& f) const -> util::Result<decltype(f(std::declval<platform::Window&>()))> {
  std::lock_guard g(mutex_);
  if (!native_) return util::err(fmt::format("window `{}` is closed", label()));
  // A void callback has no value to wrap, so it needs its own branch and returns an empty success.
  if constexpr (std::is_void_v<decltype(f(*native_))>) {
    f(*native_);
    return {};
  } else {
    return f(*native_);
  }
}

util::Result<void> Window::show() {
  return with_native([](platform::Window& w) { w.set_visible(true); });
}
util::Result<void> Window::hide() {
  return with_native([](platform::Window& w) { w.set_visible(false); });
}
util::Result<void> Window::minimize() {
  return with_native([](platform::Window& w) { w.miniaturize(); });
}
util::Result<void> Window::unminimize() {
  return with_native([](platform::Window& w) { w.deminiaturize(); });
}
util::Result<void> Window::set_focus() {
  return with_native([](platform::Window& w) { w.make_key(); });
}
util::Result<void> Window::set_always_on_top(bool on) {
  return with_native([&](platform::Window& w) {
    // Recorded under the same lock as the level change, and only when the window is open;
    // `is_always_on_top` reads this flag and does not ask the native window.
    always_on_top_ = on;
    w.set_level(on ? platform::kFloatingWindowLevel : platform::kNormalWindowLevel);
  });
}
util::Result<void> Window::set_content_protected(bool on) {
  return with_native([&](platform::Window& w) {
    content_protected_ = on;
    w.set_sharing_type(on ? platform::kSharingNone : platform::kSharingReadOnly);
  });
}
util::Result<void> Window::set_title(std::string_view title) {
  return with_native([&](platform::Window& w) { w.set_title(title); });
}

util::Result<void> Window::toggle_maximize() {
  return with_native([](platform::Window& w) { w.zoom(); });
}
util::Result<void> Window::start_dragging() {
  return with_native([](platform::Window& w) { w.perform_window_drag(); });
}

// Closes the window once: a second call finds the pointer already taken and returns the "closed"
// error.
util::Result<void> Window::destroy() {
  std::shared_ptr<platform::Window> native;
  std::shared_ptr<WebView> web_view;
  {
    // Only the pointers are taken under the lock. `close` runs after it is released, so anything
    // it triggers that calls back into this object gets the "closed" error and does not wait for
    // the mutex.
    std::lock_guard g(mutex_);
    native = std::move(native_);
    web_view = std::move(web_view_);
  }
  if (!native) return util::err(fmt::format("window `{}` is closed", label()));
  native->close();
  // Skipped when the application is already gone. The local `web_view` keeps the view alive until
  // this method returns, thus past `close`.
  if (auto app = app_.lock()) app->remove_window(label());
  return {};
}

util::Result<bool> Window::is_visible() const {
  return with_native([](platform::Window& w) { return w.is_visible(); });
}
util::Result<bool> Window::is_minimized() const {
  return with_native([](platform::Window& w) { return w.is_miniaturized(); });
}
util::Result<bool> Window::is_focused() const {
  return with_native([](platform::Window& w) { return w.is_key(); });
}
util::Result<bool> Window::is_maximized() const {
  return with_native([](platform::Window& w) { return w.is_zoomed(); });
}
util::Result<bool> Window::is_always_on_top() const {
  // The native window is unused; `with_native` serves here for the lock and the closed check.
  return with_native([this](platform::Window&) { return always_on_top_; });
}
util::Result<bool> Window::is_content_protected() const {
  return with_native([this](platform::Window&) { return content_protected_; });
}
util::Result<std::string> Window::title() const {
  return with_native([](platform::Window& w) { return w.title(); });
}

util::Result<void> Window::create_overlay_titlebar() {
  return with_native([](platform::Window& w) { w.set_title_bar_style(platform::TitleBarStyle::Overlay); });
}
util::Result<void> Window::set_traffic_lights_inset(float x, float y) {
  return with_native([&](platform::Window& w) { w.set_traffic_light_inset(x, y); });
}

// Null once the window is destroyed. A copy obtained earlier keeps the native object alive but not
// open, and its use is not covered by this mutex.
std::shared_ptr<platform::Window> Window::ns_window() const {
  std::lock_guard g(mutex_);
  return native_;
}

std::shared_ptr<WebView> Window::web_view() const {
  std::lock_guard g(mutex_);
  return web_view_;
}

// The view is copied out first, so the mutex is not held during delivery; an event for a destroyed
// window is dropped silently.
void Window::deliver_event(std::uint64_t listener, std::string message) {
  if (auto v = web_view()) v->deliver_event(listener, std::move(message));
}

}  // namespace shell
