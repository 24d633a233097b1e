// The application's capability as the pages meet it: which plugin operations each window may call, what
// they do on the headless shell, and the HTTP and opener scopes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "fixture.hpp"
#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "platform/sim/sim_backends.hpp"
#include "util/base64.hpp"

namespace {

using oj = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;

// Turns the callback into a return value by way of a promise, so the answer may come from this
// thread or another. Ten seconds without one gives the error "no answer" instead of a test that
// hangs.
shell::PluginResult call(shell::Shell& s, std::string_view label, std::string_view plugin, std::string_view op,
                         const oj& args) {
  std::promise<shell::PluginResult> answer;
  auto answered = answer.get_future();
  s.call_plugin(label, plugin, op, args, [&](shell::PluginResult r) { answer.set_value(std::move(r)); });
  if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return util::err("no answer");
  return answered.get();
}

// The "ok: " in front keeps a success from passing for an expected error, and a failed comparison
// then shows what was returned.
std::string error_of(const shell::PluginResult& r) { return r.ok() ? "ok: " + r->dump() : r.error(); }

// The application's shell; the main page opens the overlay and the heads-up display as the pages do.
class Pages : public testing::Test {
 protected:
  // The windows are opened with the same plugin operation a page would use. Every test of this
  // fixture therefore starts with three of them: the main one, the overlay, which is visible, and
  // the heads-up display, which is hidden.
  Pages() : shell_(apptest::fresh_shell("capability")), s_(*shell_) {
    EXPECT_TRUE(call("main", "webview", "create_webview_window", {{"label", "orvane-pip"}, {"url", "/pip.html"}}).ok());
    EXPECT_TRUE(call("main", "webview", "create_webview_window",
                     {{"label", "orvane-vt-hud"}, {"url", "/vt-hud.html"}, {"visible", false}})
                    .ok());
  }

  shell::PluginResult call(std::string_view label, std::string_view plugin, std::string_view op, const oj& args) {
    // The leading :: picks the free function; without it the name would find this member.
    return ::call(s_.core, label, plugin, op, args);
  }
  std::vector<std::string> received(std::string_view label) {
    // Runs what the backend has queued before reading, so that scripts still waiting there are not
    // missed. The cast is to a reference and so throws if the window's view is not a headless one.
    s_.backend.run_pending();
    return dynamic_cast<shell::headless::WebView&>(*s_.app().get_window(label)->web_view()).take_scripts();
  }
  const platform::sim::WindowRecord& record(std::string_view label) {
    return apptest::record(*s_.app().get_window(label));
  }

  // Must stay ahead of s_: members are initialised in the order they are declared, and s_ refers
  // to what this pointer owns.
  std::unique_ptr<apptest::HeadlessShell> shell_;
  apptest::HeadlessShell& s_;
};

TEST_F(Pages, PagesCreateTheirWindowsWithTheirOptions) {
  auto hud = s_.app().get_window("orvane-vt-hud");
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->url(), "/vt-hud.html");
  EXPECT_FALSE(record("orvane-vt-hud").visible);
  EXPECT_TRUE(record("orvane-pip").visible);
  auto& view = dynamic_cast<shell::headless::WebView&>(*hud->web_view());
  EXPECT_EQ(view.init_scripts().size(), 2u) << "the bridge and the opener's script";
  EXPECT_EQ(*call("main", "window", "get_all_windows", oj::object()),
            oj::parse(R"(["main","orvane-pip","orvane-vt-hud"])"));
  // The fixture's overlay already has this label, and a label can be used again only once its
  // window is destroyed, as the test for remote pages does.
  EXPECT_EQ(error_of(call("main", "webview", "create_webview_window", {{"label", "orvane-pip"}})),
            "a window labelled `orvane-pip` already exists");
  EXPECT_EQ(error_of(call("main", "webview", "create_webview_window", {{"label", "bad label"}})),
            "a window label is made of letters, digits and the characters `-/:_`, and is not empty");
}

TEST_F(Pages, WindowSizesFromPagesAreWhatAWindowCanBe) {
  const std::string refused = "plugin operation `webview.create_webview_window` refused argument ";
  struct Case {
    oj size;
    std::string error;  // empty: the window opens with the size given
  };
  // Both ends of the range, 1 and 32767, are allowed, and so is a fraction such as 640.5, while
  // 0.5 and 32768 lie just outside. The last case pairs a good width with a bad height, to show
  // that each side is checked and the error names the one at fault.
  const Case cases[] = {
      {{{"width", 1}, {"height", 32767}}, ""},
      {{{"width", 640.5}}, ""},
      {{{"width", 1e300}}, refused + "`width`: a window side is 1 to 32767 points, got 1e+300"},
      {{{"width", -400}}, refused + "`width`: a window side is 1 to 32767 points, got -400"},
      {{{"height", 0}}, refused + "`height`: a window side is 1 to 32767 points, got 0"},
      {{{"height", 0.5}}, refused + "`height`: a window side is 1 to 32767 points, got 0.5"},
      {{{"width", 800}, {"height", 32768}}, refused + "`height`: a window side is 1 to 32767 points, got 32768"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.size.dump());
    // A new label for each case, because the windows opened by earlier cases are still there and
    // would make a repeated label fail for another reason.
    const auto label = "sized-" + std::to_string(n++);
    oj args = c.size;
    args["label"] = label;
    auto r = call("main", "webview", "create_webview_window", args);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
      // A refused size must leave no window behind, not even one of the default size.
      EXPECT_FALSE(s_.app().get_window(label));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // A side that is not given takes its default of 800 or 600, so the case with only a width of
    // 640.5 has to come out 600 high.
    EXPECT_EQ(record(label).content_size[0], c.size.value("width", 800.0));
    EXPECT_EQ(record(label).content_size[1], c.size.value("height", 600.0));
  }
}

TEST_F(Pages, TheApplicationInformationQueriesAnswerFromTheContext) {
  const std::pair<const char*, oj> answers[] = {
      {"name", "Orvane"},       {"version", "1.1.5"}, {"shell_version", "1.1.5"}, {"identifier", "com.brenholt.orvane"},
      {"bundle_type", nullptr},
  };
  // The answers must not depend on which window asks. The null for `bundle_type` is a successful
  // answer, not an error.
  for (auto label : {"main", "orvane-pip", "orvane-vt-hud"}) {
    for (auto& [op, expected] : answers) {
      SCOPED_TRACE(fmt::format("{} {}", label, op));
      auto r = call(label, "app", op, oj::object());
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, expected);
    }
  }
}

TEST_F(Pages, TheHeadsUpDisplayListensAndEmitsItsEvents) {
  for (auto event : {"vt-hud:show", "vt-hud:hide", "vt-hud:update"})
    ASSERT_TRUE(call("orvane-vt-hud", "event", "listen", {{"event", event}}).ok()) << event;
  ASSERT_TRUE(call("main", "event", "listen", {{"event", "vt-hud:ready"}}).ok());
  ASSERT_TRUE(call("orvane-vt-hud", "event", "emit", {{"event", "vt-hud:ready"}}).ok());
  // An event sent without a payload arrives with null. The single matcher also shows that it was
  // delivered once.
  EXPECT_THAT(received("main"), ElementsAre(HasSubstr(R"({"event":"vt-hud:ready","payload":null})")));

  ASSERT_TRUE(call("main", "event", "emit_to", {{"target", "orvane-vt-hud"}, {"event", "vt-hud:show"}}).ok());
  ASSERT_TRUE(call("main", "event", "emit_to",
                   {{"target", "orvane-vt-hud"}, {"event", "vt-hud:update"}, {"payload", {{"text", "hi"}}}})
                  .ok());
  // The scripts stand in the order sent, "show" before "update". The display's own "vt-hud:ready"
  // is not among them, because only the main window listened for it.
  EXPECT_THAT(received("orvane-vt-hud"),
              ElementsAre(HasSubstr(R"({"event":"vt-hud:show","payload":null})"),
                          HasSubstr(R"({"event":"vt-hud:update","payload":{"text":"hi"}})")));
  EXPECT_THAT(received("orvane-pip"), ElementsAre());
}

TEST_F(Pages, HidingClosingAndDestroyingAreRefusedAndTheWindowStays) {
  for (auto op : {"hide", "close", "destroy", "set_always_on_top", "set_content_protected", "set_size", "set_position",
                  "set_title"}) {
    SCOPED_TRACE(op);
    // One set of arguments serves all the operations, whatever each would need, since each has to
    // be refused for the missing grant and not for its arguments.
    EXPECT_EQ(error_of(call("main", "window", op, {{"label", "orvane-pip"}, {"value", true}})),
              fmt::format("plugin operation `window.{}` is not allowed: no capability grants it", op));
    auto pip = s_.app().get_window("orvane-pip");
    ASSERT_TRUE(pip);
    // The window is looked at after every refusal, which would catch an operation that reports an
    // error and acts all the same. The level and the sharing type are what `set_always_on_top` and
    // `set_content_protected` would have changed.
    EXPECT_TRUE(record("orvane-pip").visible);
    EXPECT_TRUE(record("orvane-pip").open);
    EXPECT_EQ(record("orvane-pip").level, platform::kNormalWindowLevel);
    EXPECT_EQ(record("orvane-pip").sharing_type, platform::kSharingReadOnly);
  }
}

TEST_F(Pages, TheAllowedWindowControlsAndQueriesActOnAnyWindow) {
  const oj pip = {{"label", "orvane-pip"}};
  // The window that asks and the window acted on need not be the same: here the heads-up display
  // minimises the overlay.
  ASSERT_TRUE(call("orvane-vt-hud", "window", "minimize", pip).ok());
  EXPECT_TRUE(record("orvane-pip").miniaturized);
  EXPECT_EQ(*call("main", "window", "is_minimized", pip), oj(true));
  ASSERT_TRUE(call("main", "window", "unminimize", pip).ok());
  // Called twice, with a query after each call, to show that it switches back as well as on.
  ASSERT_TRUE(call("main", "window", "toggle_maximize", pip).ok());
  EXPECT_EQ(*call("main", "window", "is_maximized", pip), oj(true));
  ASSERT_TRUE(call("main", "window", "toggle_maximize", pip).ok());
  EXPECT_EQ(*call("main", "window", "is_maximized", pip), oj(false));
  ASSERT_TRUE(call("orvane-pip", "window", "start_dragging", pip).ok());
  EXPECT_EQ(record("orvane-pip").drag_count, 1);

  const oj hud = {{"label", "orvane-vt-hud"}};
  // False at first because the fixture opened the display hidden; the same query after `show`
  // gives true.
  EXPECT_EQ(*call("main", "window", "is_visible", hud), oj(false));
  ASSERT_TRUE(call("main", "window", "show", hud).ok());
  ASSERT_TRUE(call("main", "window", "set_focus", hud).ok());
  EXPECT_EQ(*call("main", "window", "is_visible", hud), oj(true));
  EXPECT_EQ(*call("main", "window", "is_focused", hud), oj(true));
  EXPECT_EQ(*call("main", "window", "is_always_on_top", hud), oj(false));
  EXPECT_EQ(*call("main", "window", "is_closable", hud), oj(true));
  EXPECT_EQ(*call("main", "window", "title", {{"label", "main"}}), oj(""));

  // From here on come the ways a call can fail, each with its own wording: a label no window has,
  // an argument left out, a granted operation the platform cannot perform, and one that was not
  // granted.
  EXPECT_EQ(error_of(call("main", "window", "show", {{"label", "nobody"}})), "no window labelled `nobody`");
  EXPECT_EQ(error_of(call("main", "window", "show", oj::object())),
            "plugin operation `window.show` refused argument `label`: missing required argument");
  // Granted, but nothing on this platform answers it.
  EXPECT_EQ(error_of(call("main", "window", "scale_factor", hud)),
            "plugin operation `window.scale_factor` is not available on this platform");
  EXPECT_EQ(error_of(call("main", "dialog", "open", oj::object())),
            "plugin operation `dialog.open` is not available on this platform");
  EXPECT_EQ(error_of(call("main", "app", "hide", oj::object())),
            "plugin operation `app.hide` is not allowed: no capability grants it");
}

TEST_F(Pages, AWindowUnderAnotherLabelCallsCommandsButNoPluginOperation) {
  // The page is one of the application's own, so the label alone is what sets this window apart
  // from those the capability covers.
  ASSERT_TRUE(call("main", "webview", "create_webview_window", {{"label", "elsewhere"}, {"url", "/pip.html"}}).ok());
  EXPECT_EQ(error_of(call("elsewhere", "event", "listen", {{"event", "x"}})),
            "plugin operation `event.listen` is not allowed: no capability covers window `elsewhere`");
  EXPECT_EQ(error_of(call("elsewhere", "window", "is_visible", {{"label", "elsewhere"}})),
            "plugin operation `window.is_visible` is not allowed: no capability covers window `elsewhere`");
  std::optional<shell::CommandResult> answer;
  // Commands do not ask the capability, only whether the page belongs to the application, so this
  // window gets its answer. The next test shows the opposite case.
  s_.core.invoke("elsewhere", "has_beta_features", nlohmann::json::object(),
                 [&](shell::CommandResult r) { answer = r; });
  // Nothing waits here: the callback has to have run by the time invoke() returns.
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(std::get<oj>(**answer), oj(true));
}

TEST_F(Pages, ARemotePageIsGrantedNothing) {
  // The overlay is destroyed to free its label. The remote page then sits under a label the
  // capability covers, which leaves the page's address as the only ground for refusal.
  ASSERT_TRUE(s_.app().get_window("orvane-pip")->destroy().ok());
  ASSERT_TRUE(call("main", "webview", "create_webview_window",
                   {{"label", "orvane-pip"}, {"url", "https://pages.example/pip.html"}})
                  .ok());
  EXPECT_EQ(error_of(call("orvane-pip", "event", "emit", {{"event", "pip:ready"}})),
            "plugin operation `event.emit` is not allowed: the page in window `orvane-pip` is not one of the "
            "application's own");
  std::optional<shell::CommandResult> answer;
  s_.core.invoke("orvane-pip", "has_beta_features", nlohmann::json::object(),
                 [&](shell::CommandResult r) { answer = r; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(),
            "command `has_beta_features` refused: the page in window `orvane-pip` is not one of the "
            "application's own");
}

TEST_F(Pages, TheOpenerOpensTheFourSchemesOnly) {
  auto launcher = platform::sim::launcher();
  // The launcher may already hold URLs opened before this test, so only those after this count are
  // compared.
  const auto before = launcher->opened().size();
  const std::vector<std::string> opened = {"https://orvane.example/help?x=1",
                                           "http://orvane.example",
                                           "mailto:team@orvane.example",
                                           "tel:+15551234",
                                           "https://orvane.example/docs#section-2",
                                           "mailto:team@orvane.example#x"};
  for (const auto& url : opened) EXPECT_TRUE(call("main", "opener", "open_url", {{"url", url}}).ok()) << url;
  // Other schemes, a path without a scheme, a space in the host or in the fragment, and a scheme
  // in capitals: the last shows that the scope takes schemes in lower case only.
  for (auto url : {"file:///etc/passwd", "ftp://orvane.example/x", "javascript:alert(1)", "smb://host/share",
                   "/relative/path", "https://a b", "https://orvane.example/#a b", "HTTPS://orvane.example"}) {
    EXPECT_EQ(error_of(call("main", "opener", "open_url", {{"url", url}})),
              "plugin operation `opener.open_url` refused: the opener's scope does not allow this URL")
        << url;
  }
  auto all = launcher->opened();
  std::vector<std::vector<std::string>> mine(all.begin() + static_cast<long>(before), all.end());
  std::vector<std::vector<std::string>> expected;
  // Each opening is recorded as a list, and the URL has to be its only element.
  for (auto& url : opened) expected.push_back({url});
  // An exact comparison, so it also shows that none of the refused URLs reached the launcher.
  EXPECT_EQ(mine, expected);

  // A failure of the launcher itself comes back to the page in the launcher's own words. It is
  // cleared afterwards so that it does not spill over into later uses.
  launcher->set_failure("open: no such command");
  EXPECT_EQ(error_of(call("main", "opener", "open_url", {{"url", "https://orvane.example"}})), "open: no such command");
  launcher->set_failure(std::nullopt);
}

TEST(HttpScope, UrlsOnTheMessagesApiHostOnly) {
  const std::string pattern = "https://api.example.com/**";
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/messages", true},
      {"https://api.example.com", true},
      {"https://API.example.com:443/x?y#z", true},
      {"https://user@api.example.com/x", true},
      {"http://api.example.com/v1/messages", false},
      {"https://api.example.com:8443/v1", false},
      {"https://api.example.com.evil.example/", false},
      {"https://api.example.com@evil.example/", false},
      {"https://evil.example/https://api.example.com/", false},
      {"wss://api.example.com/", false},
      {"/v1/messages", false},
      {"not a url", false},
  };
  for (auto& c : cases) EXPECT_EQ(shell::url_in_scope(pattern, c.url), c.allowed) << c.url;
  // A pattern may name a port of its own, as one for a local server has to.
  EXPECT_TRUE(shell::url_in_scope("https://127.0.0.1:8443/**", "https://127.0.0.1:8443/v1/messages"));
}

TEST(HttpScope, FetchReachesTheMessagesApiAndNothingElse) {
  testsupport::TestCa ca;
  testsupport::PeerProcess messages("messages", &ca);
  messages.call({{"cmd", "route"}, {"path", "/v1/models"}, {"body", {{"data", oj::array()}}}});
  auto endpoints = net::endpoints();
  // The endpoints outlive this test, so the old ones are kept and put back on the last line. The
  // new ones are in place before the shell is made, so it starts out with the local peer as its
  // API.
  const auto saved = endpoints;
  endpoints.anthropic_url = messages.url("https");
  // The peer's certificate comes from the test's own authority, which the client has to be told of
  // for the TLS handshake to succeed.
  endpoints.ca_file = ca.ca_file();
  net::set_endpoints(endpoints);
  auto shell = apptest::fresh_shell("http");
  auto& s = *shell;

  // The one fetch that is meant to arrive. Its `x-api-key` has to get through and its `Host` has
  // to be ignored; both are looked up in the peer's own record at the end.
  auto r = call(s.core, "main", "http", "fetch",
                {{"url", messages.url("https", "/v1/models")},
                 {"method", "POST"},
                 {"headers", {{"x-api-key", "k"}, {"Host", "evil.example"}}},
                 {"body", "{}"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["headers"]["content-type"], "application/json");
  // The body is handed to the page as base64, since a JSON string cannot hold arbitrary bytes.
  auto body = util::base64_decode((*r)["body_b64"].get<std::string>());
  EXPECT_EQ(std::string(body->begin(), body->end()), R"({"data":[]})");

  // "localhost" leads to the same machine, but the scope compares names and not addresses. The
  // API's public host is refused too, because the scope follows the configured endpoint, which is
  // now the peer.
  const std::string other_host = "https://localhost:" + std::to_string(messages.port()) + "/v1/models";
  const std::string plain = messages.url("http", "/v1/models");
  for (auto& url : {other_host, plain, std::string("https://api.anthropic.com/v1/models")}) {
    EXPECT_EQ(error_of(call(s.core, "main", "http", "fetch", {{"url", url}})),
              "plugin operation `http.fetch` refused: the HTTP scope does not allow this URL")
        << url;
  }
  // A line break in a value would begin a new header line in the request, so the whole fetch is
  // refused and not just that header.
  EXPECT_EQ(error_of(call(s.core, "main", "http", "fetch",
                          {{"url", messages.url("https", "/")}, {"headers", {{"x", "a\r\nInjected: 1"}}}})),
            "plugin operation `http.fetch` refused: `headers` must map header names to single-line text");
  // A space ends the method in an HTTP request line, so what follows it would be read as the
  // request's target.
  EXPECT_EQ(
      error_of(call(s.core, "main", "http", "fetch", {{"url", messages.url("https", "/")}, {"method", "GET /x"}})),
      "plugin operation `http.fetch` refused: the method is not an HTTP token");
  // Asked only after all the refusals, so that a refused fetch which was sent anyway would show up
  // in the count.
  const auto requests = messages.call({{"cmd", "requests"}})["requests"];
  ASSERT_EQ(requests.size(), 1u) << "refused fetches never reach a peer";
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["headers"]["x-api-key"], "k");
  EXPECT_EQ(requests[0]["headers"]["host"], "127.0.0.1:" + std::to_string(messages.port())) << "a page cannot set it";
  net::set_endpoints(saved);
}

}  // namespace
