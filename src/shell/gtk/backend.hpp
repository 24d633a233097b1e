#pragma once
// The GTK backend: GTK 3 windows with a WebKitGTK 4.1 web view each, on the GLib main loop of the thread
// that made the backend. Pages are served from the asset handler under the application's origin by a
// custom URI scheme, get the shell's scripts at document start and post their calls through a script
// message handler whose reply settles the call. The window layer installed must be the GTK one
// (platform/linux/gtk_platform.hpp).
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

class WebView : public shell::WebView {
 public:
  // Holds a reference to `view`.
  explicit WebView(WebKitWebView* view);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void evaluate_script(std::string script) override;
  std::string uri() const override;
  WebKitWebView* view() const { return view_; }

 private:
  WebKitWebView* view_;
};

// A page's message: the label of its window, its web view, the text it posted and what settles the
// page's promise for it. On the main thread.
using PageMessageHandler =
    std::function<void(std::string_view label, const WebView& view, std::string_view text, AnswerPage answer)>;
// The user asks to close a window (its close button, Close Window). On the main thread.
using CloseRequestHandler = std::function<void(std::string_view label, const WebView& view)>;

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

 private:
  Backend();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Wires a backend to the shell that drives it: pages' messages go to the shell's entry for a page's call,
// and a window the user closes is destroyed, since nothing handles a close request natively.
void attach(Backend& backend, Shell& shell);

}  // namespace shell::gtk
