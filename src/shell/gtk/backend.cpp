#include "shell/gtk/backend.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/gtk_window.hpp"
#include "platform/platform.hpp"
#include "shell/download.hpp"
#include "shell/origin.hpp"
#include "shell/page_message.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "util/diag.hpp"

namespace shell::gtk {
namespace {

// The application's origin is `app://localhost`: the scheme the web views hand to the asset handler.
constexpr const char* kScheme = "app";
// The name the shell's world posts to: window.webkit.messageHandlers.orvane, there and nowhere else.
constexpr const char* kMessageHandler = "orvane";
// The shell's own script world: the page, its frames and other pages have no script in it.
constexpr const char* kWorld = "orvane";

// The shell's side of the bridge, in the shell's world of the application's own pages: it carries the
// bridge's calls to the message handler and their answers back, and hands native events to the bridge.
// The page can neither replace it nor post to the handler itself. The bridge describes the events.
// A message over the bound is refused here, before anything of it is posted; `length` counts UTF-16 units,
// each of which is one to three bytes of UTF-8. So is one that would take the page's waiting calls past
// their length together: taking a message in costs the main thread time in proportion to it.
constexpr const char* kRelay = R"js((() => {
  const handler = window.webkit.messageHandlers.orvane;
  const MAX = @MAX@;
  const WAITING = @WAITING@;
  let waiting = 0;
  const send = (kind, id, text) => window.dispatchEvent(new CustomEvent(kind, { detail: `${id} ${text}` }));
  const utf8Length = (text) => {
    let n = text.length;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x80) n += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
    }
    return n;
  };
  window.addEventListener('orvane:call', (e) => {
    if (typeof e.detail !== 'string') return;
    const space = e.detail.indexOf(' ');
    const id = e.detail.slice(0, space);
    const message = e.detail.slice(space + 1);
    if (message.length > MAX || (message.length > MAX / 3 && utf8Length(message) > MAX)) {
      send('orvane:error', id, `unreadable message from the page: longer than the ${MAX} bytes a message may carry`);
      return;
    }
    if (waiting + message.length > WAITING) {
      send('orvane:error', id, `refused: ${waiting} characters of this page's calls are still waiting for their answers`);
      return;
    }
    waiting += message.length;
    handler.postMessage(message).then(
      (text) => typeof text === 'string' ? send('orvane:answer', id, text) : send('orvane:error', id, 'no answer'),
      (error) => send('orvane:error', id, error instanceof Error ? error.message : String(error)),
    ).finally(() => { waiting -= message.length; });
  });
  // Called by the shell, in this world: an event for one listener. Only a document this script ran in
  // has it, as its global's own property, which no element of the page can stand in for.
  Object.defineProperty(window, '__orvane_event', { value: (id, message) => send('orvane:event', id, message) });
})();)js";

// Whether the document a script runs in is on the application's origin: its scheme and host in any letter
// case, and no port.
constexpr const char* kOwnDocument = "location.protocol === 'app:' && location.host.toLowerCase() === 'localhost'";

// What the shell calls to hand an event over, with `id` and `message` as data: it acts only in a document
// the relay ran in, one of the application's own, whatever the web view shows by the time it runs, and it
// never throws.
std::string deliver_event_source() {
  return fmt::format(R"js(try {{
  const own = Object.getOwnPropertyDescriptor(window, '__orvane_event');
  if (own && {}) own.value(id, message);
}} catch {{}}
)js",
                     kOwnDocument);
}

std::string relay_source() {
  std::string source = kRelay;
  for (auto [token, value] : {std::pair<std::string_view, std::size_t>{"@MAX@", kMaxPageMessageBytes},
                              {"@WAITING@", kMaxWaitingLength}})
    source.replace(source.find(token), token.size(), std::to_string(value));
  return source;
}

// What a call left waiting is rejected with when its page goes before it is answered.
constexpr const char* kLetGo = "the page that made this call has gone";

// A reply and the script context its value is made in, both referenced until the answer is given or the
// page has gone. One that goes unanswered settles with a rejection: WebKit's own reply would be a value the
// relay cannot read.
struct HeldReply {
  HeldReply(WebKitScriptMessageReply* r, JSCContext* c, std::size_t length)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), length(length) {}
  ~HeldReply() {
    if (!answered) webkit_script_message_reply_return_error_message(reply, kLetGo);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // The length of the message, in UTF-16 units.
  std::size_t length;
  bool answered = false;
};

void give(HeldReply& held, const PageAnswer& answer) {
  held.answered = true;
  if (!answer) {
    webkit_script_message_reply_return_error_message(held.reply, answer.error().c_str());
    return;
  }
  JSCValue* text = jsc_value_new_string(held.context, answer->c_str());
  webkit_script_message_reply_return_value(held.reply, text);
  g_object_unref(text);
}

// In the page's own world when `world` is null.
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  // Only the application's own pages: a page from elsewhere gets no script of the shell's. WebKit's allow-list
  // matches the scheme and host but not the port, so the script looks at the document's address once more
  // before it runs; ours are functions called at once, which a block around them leaves as they are.
  const std::string own_pages = std::string(kAppOrigin) + "/*";
  const char* const allow[] = {own_pages.c_str(), nullptr};
  const auto guarded = fmt::format("if ({}) {{\n{}\n}}", kOwnDocument, source);
  const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  const auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(guarded.c_str(), frames, start, world, allow, nullptr)
            : webkit_user_script_new(guarded.c_str(), frames, start, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

struct WebView::Page {
  // The address the window was made for, until its first navigation: it loads even when it is not one of
  // the application's own pages.
  std::optional<std::string> first;
  // That address once the window has gone there, until its document arrives: the top frame may show it.
  std::optional<std::string> first_response;
  std::string committed;
  // The page's calls still owed an answer. They go with the page: a call that never settles holds its
  // reply no longer than the page that made it.
  std::map<std::uint64_t, std::unique_ptr<HeldReply>> waiting;
  // The length of their messages together.
  std::size_t waiting_length = 0;
  std::uint64_t next_call = 1;
};

// Takes the floating reference of a new view.
WebView::WebView(WebKitWebView* view, std::string address)
    : view_(WEBKIT_WEB_VIEW(g_object_ref_sink(view))), page_(std::make_unique<Page>()) {
  page_->first = std::move(address);
}

WebView::~WebView() {
  // The calls still waiting are rejected while the view is there to carry the rejections.
  page_.reset();
  g_object_unref(view_);
}

void WebView::deliver_event(std::uint64_t listener, std::string message) {
  // The event goes as data, never as script text, and is judged by the document the web process has.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(listener)));
  g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
  static const std::string deliver = deliver_event_source();
  webkit_web_view_call_async_javascript_function(view_, deliver.c_str(), -1, g_variant_builder_end(&args), kWorld,
                                                 nullptr, nullptr, nullptr, nullptr);
}

std::string WebView::uri() const { return page_->committed; }

struct Backend::Impl {
  WebKitWebContext* context = webkit_web_context_new();
  AssetHandler assets;
  bool scheme_registered = false;
  PageMessageHandler on_message;
  CloseRequestHandler on_close;
  PageCommittedHandler on_committed;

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

  // A page's call: the shell answers through WebKit's reply to the message, which settles the promise
  // the relay's postMessage returned. The reply waits with the page until then, possibly after a runtime
  // command. A message the shell does not take gets WebKit's own empty reply.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* link = static_cast<PageLink*>(data);
    auto backend = link->backend.lock();
    auto view = link->view.lock();
    if (!backend || !view || !backend->on_message || !jsc_value_is_string(value)) return TRUE;
    // Refused before its text is copied: one UTF-16 unit is at least one byte of UTF-8.
    const auto length = utf16_length(value);
    if (length > kMaxPageMessageBytes) {
      const auto refusal = fmt::format("unreadable message from the page: longer than the {} bytes a message may carry",
                                       kMaxPageMessageBytes);
      webkit_script_message_reply_return_error_message(reply, refusal.c_str());
      return TRUE;
    }
    auto& page = view->page();
    if (page.waiting.size() >= kMaxWaitingCalls) {
      const auto refusal =
          fmt::format("refused: {} calls of this page are still waiting for their answers", kMaxWaitingCalls);
      webkit_script_message_reply_return_error_message(reply, refusal.c_str());
      return TRUE;
    }
    // Every message taken costs the main thread a copy of its text: a page's long ones wait their turn.
    if (page.waiting_length + length > kMaxWaitingLength) {
      const auto refusal = fmt::format("refused: {} characters of this page's calls are still waiting for their answers",
                                       page.waiting_length);
      webkit_script_message_reply_return_error_message(reply, refusal.c_str());
      return TRUE;
    }
    const auto call = page.next_call++;
    page.waiting.emplace(call, std::make_unique<HeldReply>(reply, jsc_value_get_context(value), length));
    page.waiting_length += length;
    gchar* text = jsc_value_to_string(value);
    backend->on_message(link->label, *view, text, answer_through(view, call));
    g_free(text);
    return TRUE;
  }

  // The length of a string value without copying its text; unknown (0) when it cannot be read.
  static std::size_t utf16_length(JSCValue* text) {
    JSCValue* length = jsc_value_object_get_property(text, "length");
    const double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  static AnswerPage answer_through(const std::shared_ptr<WebView>& view, std::uint64_t call) {
    return [view = std::weak_ptr<WebView>(view), call](PageAnswer answer) {
      auto v = view.lock();
      if (!v) return;
      auto& waiting = v->page().waiting;
      auto it = waiting.find(call);
      if (it == waiting.end()) return;
      const auto held = std::move(it->second);
      waiting.erase(it);
      v->page().waiting_length -= held->length;
      give(*held, answer);
    };
  }

  // Everything the page before had is let go once a new one commits.
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* link = static_cast<PageLink*>(data);
    auto backend = link->backend.lock();
    auto view = link->view.lock();
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(web_view);
    view->page().committed = uri ? uri : "";
    view->page().waiting.clear();
    view->page().waiting_length = 0;
    if (backend && backend->on_committed) backend->on_committed(link->label, *view);
  }

  // Decides every navigation of the window's frames alike, since WebKit does not say which frame navigates,
  // and refuses what would become a download and a document for the top frame that is not ours.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* link = static_cast<PageLink*>(data);
    auto view = link->view.lock();
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
      return decide_response(view.get(), WEBKIT_RESPONSE_POLICY_DECISION(decision));
    // A new window: none is made for a page, whatever it asks for.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    auto verdict = navigation_policy(target);
    if (view) {
      // The address the window was made for, as WebKit may have rewritten it.
      auto& first = view->page().first;
      if (first && normalized_address(*first) == normalized_address(target)) {
        verdict = Navigation::Load;
        view->page().first_response = std::move(*first);
      }
      first.reset();
    }
    if (verdict == Navigation::Load) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A response the view would not show, or one sent as an attachment, would be saved as a file: refused.
  // A document for the top frame that is not on our origin is refused too, but for the one the window was
  // made for: a frame may navigate the top frame, and only here does WebKit say which frame a document is
  // for. An about:blank document comes without a response, and so without this decision.
  static gboolean decide_response(WebView* view, WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const char* uri = webkit_uri_response_get_uri(response);
    const std::string address = uri ? uri : "";
    const bool top = webkit_response_policy_decision_is_main_frame_main_resource(decision);
    std::optional<std::string> first;
    if (top && view) first = std::exchange(view->page().first_response, std::nullopt);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    while (disposition && (*disposition == ' ' || *disposition == '\t')) ++disposition;
    const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(decision)) {
      refuse_download(address);
    } else if (!top || top_frame_policy(address) == Navigation::Load ||
               (first && normalized_address(*first) == normalized_address(address))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }

  static void refuse_download(std::string_view address) { util::diag(download_refusal(address)); }

  // Whatever starts one (a link's download attribute, a blob or data address): cancelled before anything is
  // written.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                       webkit_download_cancel(d);
                       return TRUE;
                     }),
                     nullptr);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    refuse_download(uri ? uri : "");
    webkit_download_cancel(download);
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
  // No view saves a file, whichever page asks.
  g_signal_connect(impl_->context, "download-started", G_CALLBACK(Impl::on_download_started), nullptr);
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
  add_script(content, relay_source(), kWorld);
  for (auto source : init_scripts) add_script(content, std::string(source), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kWorld);
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                              "user-content-manager", content, nullptr));
  // A page brought back from the page cache would be reported as a new one and lose its listeners: every
  // page a view shows is loaded afresh.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget)), FALSE);
  const std::string address = page_address(url);
  auto view = std::make_shared<WebView>(WEBKIT_WEB_VIEW(widget), address);
  const std::string name(label);
  const auto link = [&] { return new Impl::PageLink{impl_, name, view}; };
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(Impl::on_script_message), link(), Impl::free_link,
                        GConnectFlags(0));
  g_object_unref(content);
  g_signal_connect_data(widget, "load-changed", G_CALLBACK(Impl::on_load_changed), link(), Impl::free_link,
                        GConnectFlags(0));
  g_signal_connect_data(widget, "decide-policy", G_CALLBACK(Impl::on_decide_policy), link(), Impl::free_link,
                        GConnectFlags(0));
  g_signal_connect_data(window->widget(), "delete-event", G_CALLBACK(Impl::on_delete), link(), Impl::free_link,
                        GConnectFlags(0));
  window->set_content(widget);
  webkit_web_view_load_uri(view->view(), address.c_str());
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

void Backend::on_page_committed(PageCommittedHandler handler) { impl_->on_committed = std::move(handler); }

namespace {

// The window labelled `label` while `view` is still its web view: a label may have been given to a newer
// window since.
std::shared_ptr<Window> window_of(Shell& shell, std::string_view label, const WebView& view) {
  auto w = shell.app().get_window(label);
  return w && w->web_view().get() == &view ? w : nullptr;
}

}  // namespace

void attach(Backend& backend, Shell& shell) {
  backend.on_page_message([&shell](std::string_view label, const WebView&, std::string_view text, AnswerPage answer) {
    receive_page_message(shell, label, text, std::move(answer));
  });
  backend.on_close_request([&shell](std::string_view label, const WebView& view) {
    if (auto w = window_of(shell, label, view)) (void)w->destroy();
  });
  backend.on_page_committed([&shell](std::string_view label, const WebView& view) {
    if (window_of(shell, label, view)) shell.app().app().drop_page_listeners(label);
  });
}

}  // namespace shell::gtk
