#pragma once
// The GTK backend: GTK 3 windows with a WebKitGTK 4.1 web view each, on the GLib main loop of the thread
// that made the backend. Pages are served from the asset handler under the application's origin by a
// custom URI scheme. Only the application's own pages get the shell's scripts, at document start in the
// top frame; their calls reach native code through the shell's own script world, the only one with the
// message handler, whose reply settles the call. A window's page stays on the application's origin, no view
// saves a file, and pages are never kept in a page cache. The window layer installed must be the GTK one
// (platform/linux/gtk_platform.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/backend.hpp"
#include "shell/page_message.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {
class Shell;
}

namespace shell::gtk {

// The most calls one page may have waiting for their answers; a call past it is refused at once.
inline constexpr std::size_t kMaxWaitingCalls = 256;
// The most UTF-16 units the messages of one page's waiting calls may hold together; a message past it is
// refused at once, before its text is copied.
inline constexpr std::size_t kMaxWaitingLength = std::size_t{32} << 20;

class WebView : public shell::WebView {
 public:
  // Holds a reference to `view`, whose first page is `address`.
  WebView(WebKitWebView* view, std::string address);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Through the shell's own script world of the page, out of reach of the page's scripts, as data; only a
  // document of the application's own that the shell's scripts ran in receives it.
  void deliver_event(std::uint64_t listener, std::string message) override;
  // The address of the page last committed: empty before the first, and unchanged while the next one is
  // still loading, so that the page is judged by what it is rather than by where it is going.
  std::string uri() const override;
  WebKitWebView* view() const { return view_; }

  // What the backend keeps for the page in the view.
  struct Page;
  Page& page() const { return *page_; }

 private:
  WebKitWebView* view_;
  std::unique_ptr<Page> page_;
};

// A page's message: the label of its window, its web view, the text it posted and what settles the
// page's promise for it. On the main thread.
using PageMessageHandler =
    std::function<void(std::string_view label, const WebView& view, std::string_view text, AnswerPage answer)>;
// The user asks to close a window (its close button, Close Window). On the main thread.
using CloseRequestHandler = std::function<void(std::string_view label, const WebView& view)>;
// A new page has committed in a window's web view (a navigation, a reload). On the main thread.
using PageCommittedHandler = std::function<void(std::string_view label, const WebView& view)>;

class Backend : public shell::Backend {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread; fails without a usable display.
  static util::Result<std::unique_ptr<Backend>> create();
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  util::Result<NativeWindow> create_window(std::string_view label, std::string_view url,
                                           std::span<const std::string_view> init_scripts) override;
  bool post(std::function<void()> task) override;
  util::Result<void> run(std::function<void()> on_ready) override;
  void stop() override;
  void register_asset_scheme(AssetHandler handler) override;

  void on_page_message(PageMessageHandler handler);
  void on_close_request(CloseRequestHandler handler);
  void on_page_committed(PageCommittedHandler handler);

 private:
  Backend();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Wires a backend to the shell that drives it: pages' messages go to the shell's entry for a page's call,
// a window the user closes is destroyed, since nothing handles a close request natively, and a new page
// starts with no listeners.
void attach(Backend& backend, Shell& shell);

}  // namespace shell::gtk
