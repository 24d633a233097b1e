#include "shell/gtk/backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/linux/gtk_window.hpp"
#include "platform/platform.hpp"
#include "shell/origin.hpp"
#include "shell/page_message.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {
namespace {

// The application's origin is `app://localhost`: the scheme the web views hand to the asset handler.
constexpr const char* kScheme = "app";
// The name pages post to: window.webkit.messageHandlers.orvane.
constexpr const char* kMessageHandler = "orvane";

}  // namespace

// Takes the floating reference of a new view.
WebView::WebView(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref_sink(view))) {}

WebView::~WebView() { g_object_unref(view_); }

void WebView::evaluate_script(std::string script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string WebView::uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

struct Backend::Impl {
  WebKitWebContext* context = webkit_web_context_new();
  AssetHandler assets;
  bool scheme_registered = false;
  PageMessageHandler on_message;
  CloseRequestHandler on_close;

  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  guint drain_source = 0;
  bool accepting = true;
  std::atomic<bool> stopping{false};

  ~Impl() {
    if (drain_source) g_source_remove(drain_source);
    g_object_unref(context);
  }

  // Runs the tasks posted before it started, oldest first; later ones wait for the next turn of the loop,
  // so that a task posting another never starves the windows.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> now;
    {
      std::lock_guard g(self->mutex);
      now.swap(self->tasks);
      self->drain_source = 0;
    }
    for (auto& task : now) task();
    return G_SOURCE_REMOVE;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = self->assets ? self->assets(path ? path : "/") : AssetResponse{.status = 404, .headers = {}, .body = {}};
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // What a window's signals need: its label and web view, and the backend while it lives.
  struct PageLink {
    std::weak_ptr<Impl> backend;
    std::string label;
    std::weak_ptr<WebView> view;
  };
  static void free_link(gpointer data, GClosure*) { delete static_cast<PageLink*>(data); }

  // A reply and the script context its value is made in, both referenced until the answer is given.
  struct HeldReply {
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~HeldReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  // A page's call: the shell answers through WebKit's reply to the message, which settles the promise
  // the page's postMessage returned. The reply is kept until then, possibly after a runtime command.
  // A message the shell does not take gets WebKit's own empty reply.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* link = static_cast<PageLink*>(data);
    auto backend = link->backend.lock();
    auto view = link->view.lock();
    if (!backend || !view || !backend->on_message || !jsc_value_is_string(value)) return TRUE;
    gchar* text = jsc_value_to_string(value);
    backend->on_message(link->label, *view, text, answer_through(reply, jsc_value_get_context(value)));
    g_free(text);
    return TRUE;
  }

  static AnswerPage answer_through(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto held = std::make_shared<HeldReply>(reply, context);
    return [held](PageAnswer answer) {
      if (!answer) {
        webkit_script_message_reply_return_error_message(held->reply, answer.error().c_str());
        return;
      }
      JSCValue* text = jsc_value_new_string(held->context, answer->c_str());
      webkit_script_message_reply_return_value(held->reply, text);
      g_object_unref(text);
    };
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* link = static_cast<PageLink*>(data);
    auto backend = link->backend.lock();
    auto view = link->view.lock();
    if (backend && view && backend->on_close) backend->on_close(link->label, *view);
    // The shell decides; GTK does not close the window by itself.
    return TRUE;
  }
};

Backend::Backend() : impl_(std::make_shared<Impl>()) {
  auto* security = webkit_web_context_get_security_manager(impl_->context);
  // The application's own pages are a secure context and may fetch from their own origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

Backend::~Backend() {
  std::lock_guard g(impl_->mutex);
  impl_->accepting = false;
  impl_->tasks.clear();
}

util::Result<std::unique_ptr<Backend>> Backend::create() {
  if (!gtk_init_check(nullptr, nullptr)) return util::err("cannot open the display");
  return std::unique_ptr<Backend>(new Backend());
}

util::Result<NativeWindow> Backend::create_window(std::string_view label, std::string_view url,
                                                  std::span<const std::string_view> init_scripts) {
  auto window = std::dynamic_pointer_cast<platform::gtk::Window>(platform::current().create_window());
  if (!window || !window->widget()) return util::err("the GTK shell needs the GTK window layer");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (auto source : init_scripts) {
    const std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                              "user-content-manager", content, nullptr));
  auto view = std::make_shared<WebView>(WEBKIT_WEB_VIEW(widget));
  const std::string name(label);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(Impl::on_script_message),
                        new Impl::PageLink{impl_, name, view}, Impl::free_link, GConnectFlags(0));
  g_object_unref(content);
  g_signal_connect_data(window->widget(), "delete-event", G_CALLBACK(Impl::on_delete),
                        new Impl::PageLink{impl_, name, view}, Impl::free_link, GConnectFlags(0));
  window->set_content(widget);
  webkit_web_view_load_uri(view->view(), page_address(url).c_str());
  return NativeWindow{std::move(window), std::move(view)};
}

bool Backend::post(std::function<void()> task) {
  std::lock_guard g(impl_->mutex);
  if (!impl_->accepting) return false;
  impl_->tasks.push_back(std::move(task));
  // One idle source drains the queue in order; GLib gives no order among several idle sources.
  if (!impl_->drain_source) impl_->drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, Impl::drain, impl_.get(), nullptr);
  return true;
}

util::Result<void> Backend::run(std::function<void()> on_ready) {
  if (!post(std::move(on_ready))) return {};
  // The flag is looked at after every turn, and `stop` wakes the loop, so a stop from another thread is
  // never missed, however early it comes.
  while (!impl_->stopping.load()) g_main_context_iteration(nullptr, TRUE);
  return {};
}

void Backend::stop() {
  {
    std::lock_guard g(impl_->mutex);
    impl_->accepting = false;
  }
  impl_->stopping.store(true);
  g_main_context_wakeup(nullptr);
}

void Backend::register_asset_scheme(AssetHandler handler) {
  impl_->assets = std::move(handler);
  if (impl_->scheme_registered) return;
  impl_->scheme_registered = true;
  webkit_web_context_register_uri_scheme(impl_->context, kScheme, Impl::serve, impl_.get(), nullptr);
}

void Backend::on_page_message(PageMessageHandler handler) { impl_->on_message = std::move(handler); }

void Backend::on_close_request(CloseRequestHandler handler) { impl_->on_close = std::move(handler); }

void attach(Backend& backend, Shell& shell) {
  backend.on_page_message([&shell](std::string_view label, const WebView&, std::string_view text, AnswerPage answer) {
    receive_page_message(shell, label, text, std::move(answer));
  });
  backend.on_close_request([&shell](std::string_view label, const WebView& view) {
    // Only the window that asked: a label may have been given to a newer window since.
    auto w = shell.app().get_window(label);
    if (w && w->web_view().get() == &view) (void)w->destroy();
  });
}

}  // namespace shell::gtk
