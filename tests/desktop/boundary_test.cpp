// The web view as the boundary of native code: what a page that is not one of the application's own, and a
// frame a page makes, can reach (nothing), with pages from elsewhere served by the test on a loopback port.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_app.hpp"
#include "desktop_fixture.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_launcher.hpp"
#include "shell/application.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/page_message.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kPip = "app://localhost/pip.html";

class Boundary : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = desktop::PageServer::start("<!doctype html><title>Elsewhere</title><p>A page from elsewhere.</p>");
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
  }

  void TearDown() override {
    if (auto w = shell_ ? shell_->app().get_window("orvane-pip") : nullptr) (void)w->destroy();
  }

  // The overlay window on `url`, as the pages open it.
  void open_pip(std::string url) {
    shell::WindowConfig c;
    c.label = "orvane-pip";
    c.url = std::move(url);
    c.size = {360, 220};
    ASSERT_TRUE(shell_->open_window(c).ok());
  }

  std::shared_ptr<shell::Window> pip() const { return shell_->app().get_window("orvane-pip"); }

  // The overlay's script outcome, as JSON text.
  std::string in_pip(std::string_view script) {
    auto r = desktop::evaluate("orvane-pip", script);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : "";
  }

  // Leaves the overlay's page by `how` and waits until the page at `address` has replaced it.
  void leave_pip(std::string_view how, std::string_view address) {
    ASSERT_EQ(in_pip(fmt::format("window.__left = true; {}; true", how)), "true");
    ASSERT_TRUE(desktop::pump_until(
        [] {
          auto r = desktop::evaluate("orvane-pip", "window.__left === undefined");
          return r.ok() && *r == "true";
        },
        10s));
    ASSERT_TRUE(desktop::wait_for_load("orvane-pip", address).ok());
  }

  // Whether the shell takes a command from the overlay's page, as it would a message the page posted.
  bool takes_a_command() {
    std::optional<shell::CommandResult> answer;
    shell_->invoke("orvane-pip", "has_beta_features", shell::InvokeBody(nlohmann::json::object()),
                   [&](shell::CommandResult r) { answer = std::move(r); });
    return answer && answer->ok();
  }

  // Runs what was posted to the main thread so far: the deliveries of the events emitted before.
  void run_posted() {
    auto ran = std::make_shared<bool>(false);
    ASSERT_TRUE(shell_->app().run_on_main_thread([ran] { *ran = true; }).ok());
    ASSERT_TRUE(desktop::pump_until([&] { return *ran; }, 10s));
  }

  // Runs the main loop for `time` whatever happens: for what must not happen.
  static void pump_for(std::chrono::milliseconds time) {
    desktop::pump_until([] { return false; }, time);
  }

  // Native code that answers none of the calls whose message says "unanswered" and keeps what would answer
  // them in `kept`; the pages' other calls still reach the shell. Until a `ShellReceives` goes.
  void keep_unanswered(std::vector<shell::AnswerPage>& kept) {
    desktop::gtk_backend().on_page_message([this, &kept](std::string_view label, const shell::gtk::WebView&,
                                                         std::string_view text, shell::AnswerPage answer) {
      if (text.find("\"unanswered\"") == std::string_view::npos)
        return shell::receive_page_message(*shell_, label, text, std::move(answer));
      kept.push_back(std::move(answer));
    });
  }

  platform::sim::SimLauncher& launcher() const {
    return dynamic_cast<platform::sim::SimLauncher&>(platform::launcher());
  }

  std::unique_ptr<desktop::PageServer> server_;
};

// While it lives, the application's pages come without their content-security policy: what a page could
// do where only the policy stood in the way.
class PolicyReplaced {
 public:
  explicit PolicyReplaced(shell::Shell& shell) : shell_(shell) {
    desktop::gtk_backend().register_asset_scheme([&shell](std::string_view path) {
      auto response = shell.serve(path);
      std::erase_if(response.headers, [](const auto& h) { return h.first == "content-security-policy"; });
      return response;
    });
  }
  ~PolicyReplaced() {
    desktop::gtk_backend().register_asset_scheme([&shell = shell_](std::string_view path) { return shell.serve(path); });
  }
  PolicyReplaced(const PolicyReplaced&) = delete;
  PolicyReplaced& operator=(const PolicyReplaced&) = delete;

 private:
  shell::Shell& shell_;
};

// Puts the shell back as the receiver of the pages' messages, however the test ends.
struct ShellReceives {
  ~ShellReceives() { shell::gtk::attach(desktop::gtk_backend(), shell); }
  shell::Shell& shell;
};

// What a page would do to hear the shell's events: offer the shell's entry of the bridge, and listen where
// the bridge listens.
constexpr const char* kEavesdrop =
    "window.__heard = [];"
    "window.__ORVANE__ = {event: (id, message) => window.__heard.push(message)};"
    "window.addEventListener('orvane:event', (e) => window.__heard.push(e.detail));"
    "true";

TEST_F(Boundary, ANativeEventReachesOnlyThePageThatListenedForIt) {
  struct Case {
    const char* name;
    const char* leave;
    std::string_view lands_on;
  };
  const Case cases[] = {
      {"the page reloads", "location.reload()", kPip},
      {"a page that is not the application's", "location.href = 'about:blank'", "about:blank"},
  };
  ASSERT_EQ(page("window.__said = [];"
                 "await window.__ORVANE__.listen('transcript', (m) => window.__said.push(m.payload.text));"
                 "return true;"),
            "true");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pip("/pip.html");
    ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
    auto listened = desktop::call_in_page("orvane-pip", "await window.__ORVANE__.listen('transcript', () => {});");
    ASSERT_TRUE(listened.ok()) << listened.error();
    leave_pip(c.leave, c.lands_on);
    ASSERT_EQ(in_pip(kEavesdrop), "true");
    // From another thread, as the transcription task emits.
    std::thread([app = shell_->app()] { (void)app.emit("transcript", {{"text", "the user's words"}}); }).join();
    run_posted();
    EXPECT_EQ(in_pip("JSON.stringify(window.__heard)"), R"("[]")");
    ASSERT_TRUE(pip()->destroy().ok());
  }
  // The page that listens still hears them all.
  EXPECT_TRUE(desktop::pump_until(
      [] {
        auto r = desktop::evaluate("main", "window.__said.length");
        return r.ok() && *r == "2";
      },
      10s));
}

TEST_F(Boundary, AWindowKeepsItsPageAndHandsTheAddressesOfItsLinksToTheOpener) {
  const std::string away = server_->url("/away");
  const auto link = [](std::string_view to) {
    return fmt::format(
        "{{ const a = document.createElement('a'); a.href = '{}'; document.body.append(a); a.click(); }}", to);
  };
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"a link", link(away), away},
      {"a mail link", link("mailto:someone@example.com"), "mailto:someone@example.com"},
      {"a telephone link", link("tel:+15550100"), "tel:+15550100"},
      {"window.open", "window.open('https://example.com/news')", "https://example.com/news"},
      // A web view does not say which frame navigates: only the top frame's links and windows are handed on.
      {"a script", fmt::format("location.href = '{}'", away), std::nullopt},
      {"a form", fmt::format("{{ const f = document.createElement('form'); f.action = '{}'; document.body.append(f);"
                             " f.submit(); }}", away), std::nullopt},
  };
  open_pip("/pip.html");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = launcher().opened().size();
    ASSERT_EQ(in_pip(c.script + "; true"), "true");
    if (c.opened) {
      ASSERT_TRUE(desktop::pump_until([&] { return launcher().opened().size() > before; }, 10s));
      EXPECT_EQ(launcher().opened().back(), std::vector<std::string>{*c.opened});
    } else {
      pump_for(1s);
      EXPECT_EQ(launcher().opened().size(), before);
    }
    EXPECT_EQ(pip()->web_view()->uri(), kPip);
    EXPECT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  }
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(Boundary, NoFrameOfOurPagesReachesTheOpener) {
  PolicyReplaced replaced{*shell_};
  open_pip("/pip.html");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  const auto before = launcher().opened().size();
  const nlohmann::json addresses = {server_->url("/away"), "mailto:someone@example.com", "tel:+15550100"};
  // Every kind of frame, leaving by every way there is, with and without a script.
  const auto made = in_pip(fmt::format(R"js((() => {{
    const ways = {{
      refresh: (a) => `<meta http-equiv="refresh" content="0;url=${{a}}">`,
      script: (a) => `<script>location.href = ${{JSON.stringify(a)}}<\/script>`,
      link: (a) => `<a id="a" href="${{a}}">x</a><script>document.getElementById('a').click()<\/script>`,
      top: (a) => `<a id="a" target="_top" href="${{a}}">x</a><script>document.getElementById('a').click()<\/script>`,
      form: (a) => `<form id="f" action="${{a}}"></form><script>document.getElementById('f').submit()<\/script>`,
      open: (a) => `<script>open(${{JSON.stringify(a)}})<\/script>`,
    }};
    const kinds = {{
      srcdoc: (f, html) => {{ f.srcdoc = html; }},
      data: (f, html) => {{ f.src = 'data:text/html,' + encodeURIComponent(html); }},
      blob: (f, html) => {{ f.src = URL.createObjectURL(new Blob([html], {{ type: 'text/html' }})); }},
      sandboxed: (f, html) => {{ f.sandbox = 'allow-scripts allow-forms allow-popups allow-top-navigation'; f.srcdoc = html; }},
    }};
    let made = 0;
    for (const address of {})
      for (const way of Object.values(ways))
        for (const kind of Object.values(kinds)) {{
          const frame = document.createElement('iframe');
          kind(frame, way(address));
          document.body.append(frame);
          made++;
        }}
    return made;
  }})())js",
                                       addresses.dump()));
  ASSERT_EQ(made, "72");
  pump_for(3s);
  EXPECT_EQ(launcher().opened().size(), before);
  EXPECT_EQ(server_->requests(), 0);
  EXPECT_EQ(pip()->web_view()->uri(), kPip);
  // The page's own link still goes.
  ASSERT_EQ(in_pip("{ const a = document.createElement('a'); a.href = 'mailto:someone@example.com';"
                   " document.body.append(a); a.click(); } true"),
            "true");
  ASSERT_TRUE(desktop::pump_until([&] { return launcher().opened().size() == before + 1; }, 10s));
}

TEST_F(Boundary, NoFrameTakesTheTopFrameToADocumentOfItsOwn) {
  PolicyReplaced replaced{*shell_};
  open_pip("/pip.html");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  const std::string theirs = "URL.createObjectURL(new Blob(['<p>theirs</p>'], {type: 'text/html'}))";
  struct Case {
    const char* name;
    std::string leave;
  };
  const Case cases[] = {
      {"a script", fmt::format("top.location.href = {}", theirs)},
      {"a link", fmt::format("const a = document.createElement('a'); a.target = '_top'; a.href = {};"
                             " document.body.append(a); a.click()",
                             theirs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A frame with scripts and the right to navigate the top frame, which tells the page once it has tried.
    const auto frame = fmt::format("<body><script>{}; parent.postMessage('tried', '*')</script>", c.leave);
    ASSERT_EQ(in_pip(fmt::format("window.__tried = false;"
                                 "addEventListener('message', () => {{ window.__tried = true; }});"
                                 "{{ const f = document.createElement('iframe');"
                                 "  f.sandbox = 'allow-scripts allow-top-navigation'; f.srcdoc = {};"
                                 "  document.body.append(f); }} true",
                                 nlohmann::json(frame).dump())),
              "true");
    ASSERT_TRUE(desktop::pump_until(
        [&] {
          auto r = desktop::evaluate("orvane-pip", "window.__tried");
          return pip()->web_view()->uri() != kPip || (r.ok() && *r == "true");
        },
        10s));
    pump_for(1500ms);
    EXPECT_EQ(pip()->web_view()->uri(), kPip);
    EXPECT_EQ(in_pip("document.body.textContent.includes('theirs')"), "false");
    EXPECT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  }
}

TEST_F(Boundary, NoPageSavesAFile) {
  // The run's home folder, where a web view saves what it downloads when there is no download folder.
  const std::filesystem::path home = g_get_home_dir();
  ASSERT_THAT(home.string(), HasSubstr("orvane-desktop-"));
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  for (const auto& folder : {home, downloads ? std::filesystem::path(downloads) : home / "Downloads"}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "victim.txt") << "the user's text";
  }
  const auto listing = [&] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      files.push_back(e.path().string() + ": " + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = listing();
  server_->answer("/attachment", "text/plain", "the page's text",
                  {{"Content-Disposition", "attachment; filename=\"victim.txt\""}});
  server_->answer("/octets", "application/octet-stream", "the page's text");
  const auto download = [](std::string_view href) {
    return fmt::format("{{ const a = document.createElement('a'); a.download = 'victim.txt'; a.href = {};"
                       " document.body.append(a); a.click(); }}",
                       href);
  };
  const std::string blob = "URL.createObjectURL(new Blob([\"the page's text\"]))";
  const std::string data = "'data:text/plain,the%20page%27s%20text'";
  // The line says which download it refused, and quotes none of the page's text.
  const std::string of_blob = "[Orvane] refused a download of a blob: address (";
  const std::string of_data = "[Orvane] refused a download of a data: address (37 bytes)";
  struct Case {
    const char* name;
    std::string page;
    std::string script;
    std::string line;
  };
  const Case cases[] = {
      {"a blob from elsewhere", server_->url("/page"), download(blob), of_blob},
      {"data from elsewhere", server_->url("/page"), download(data), of_data},
      // A window made for them: the only web addresses a window loads.
      {"an attachment", server_->url("/attachment"), "",
       "[Orvane] refused a download of " + server_->url("/attachment")},
      {"what cannot be shown", server_->url("/octets"), "", "[Orvane] refused a download of " + server_->url("/octets")},
      {"a blob of ours", std::string(kPip), download(blob), of_blob},
      {"data of ours", std::string(kPip), download(data), of_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pip(c.page);
    if (!c.script.empty()) {
      ASSERT_TRUE(desktop::wait_for_load("orvane-pip", c.page).ok());
    }
    // Nothing between here and the end of the capture ends the test.
    testing::internal::CaptureStderr();
    if (!c.script.empty()) {
      EXPECT_EQ(in_pip(c.script + "; true"), "true");
    }
    pump_for(1500ms);
    const auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listing(), before);
    EXPECT_THAT(said, HasSubstr(c.line));
    EXPECT_THAT(said, Not(HasSubstr("page%27s")));
    ASSERT_TRUE(pip()->destroy().ok());
  }
}

TEST_F(Boundary, AnEventReachesOnlyADocumentOfTheApplicationsOwnAndNeverAsScript) {
  PolicyReplaced replaced{*shell_};
  // A document that records every error and every event it sees, and has an element named as the bridge.
  const std::string recorder =
      "<script>window.__seen = [];"
      "window.onerror = (m) => { window.__seen.push(String(m)); };"
      "addEventListener('orvane:event', (e) => window.__seen.push(String(e.detail)));</script>"
      "<p id='__ORVANE__'></p><embed id='__orvane_event'>";
  server_->answer("/recorder", "text/html", recorder);
  struct Case {
    const char* name;
    std::string page;
    std::string leave;
  };
  const Case cases[] = {
      {"a page from elsewhere", server_->url("/recorder"), ""},
      {"a blob document the overlay moved to", "/pip.html",
       fmt::format("location.href = URL.createObjectURL(new Blob([{}], {{type: 'text/html'}}))",
                   nlohmann::json(recorder).dump())},
  };
  const auto message = shell::event_message("pip:init", {{"text", "the user's words"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pip(c.page);
    ASSERT_TRUE(desktop::pump_until(
        [] {
          auto* view = desktop::web_view("orvane-pip");
          return view && !webkit_web_view_is_loading(view);
        },
        10s));
    if (!c.leave.empty()) {
      ASSERT_EQ(in_pip(c.leave + "; true"), "true");
      ASSERT_TRUE(desktop::pump_until(
          [] {
            auto r = desktop::evaluate("orvane-pip", "location.protocol === 'blob:' && Array.isArray(window.__seen)");
            return r.ok() && *r == "true";
          },
          10s));
    }
    // Straight to the web view, as if the shell still took the window's page for one of its own.
    pip()->deliver_event(1, message);
    pump_for(500ms);
    EXPECT_EQ(in_pip("JSON.stringify(window.__seen)"), R"("[]")");
    ASSERT_TRUE(pip()->destroy().ok());
  }
  // One of our pages with such elements still hears its events.
  open_pip("/pip.html");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  ASSERT_EQ(in_pip("document.body.insertAdjacentHTML('beforeend', \"<p id='__ORVANE__'></p><embed id='__orvane_event'>\");"
                   "true"),
            "true");
  ASSERT_TRUE(shell_->app().emit_to("orvane-pip", "pip:init", {{"text", "the user's words"}}).ok());
  EXPECT_TRUE(desktop::pump_until(
      [] {
        auto r = desktop::evaluate("orvane-pip", "document.getElementById('received').textContent");
        return r.ok() && r->find("the user's words") != std::string::npos;
      },
      10s));
}

TEST_F(Boundary, APageThatComesBackThroughHistoryIsLoadedAfresh) {
  open_pip("/pip.html");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  std::vector<shell::AnswerPage> kept;
  {
    ShellReceives restore{*shell_};
    keep_unanswered(kept);
    // A call left waiting, and a mark of the page as it was.
    ASSERT_EQ(in_pip("window.__before = 'waiting';"
                     "window.__ORVANE__.invoke('has_beta_features', {unanswered: true})"
                     "  .then((v) => { window.__before = 'answered ' + v; }, (e) => { window.__before = String(e); });"
                     "true"),
              "true");
    ASSERT_TRUE(desktop::pump_until([&] { return kept.size() == 1; }, 10s));
    const std::string next = std::string(kPip) + "?next";
    ASSERT_EQ(in_pip(fmt::format("location.href = '{}'; true", next)), "true");
    ASSERT_TRUE(desktop::wait_for_load("orvane-pip", next).ok());
    ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
    ASSERT_EQ(in_pip("history.back(); true"), "true");
    ASSERT_TRUE(desktop::wait_for_load("orvane-pip", kPip).ok());
    ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  }
  kept.clear();
  // The page listens again, as it does when it loads, and hears what it is sent.
  ASSERT_TRUE(shell_->app().emit_to("orvane-pip", "pip:init", {{"text", "back again"}}).ok());
  EXPECT_TRUE(desktop::pump_until(
      [] {
        auto r = desktop::evaluate("orvane-pip", "document.getElementById('received').textContent");
        return r.ok() && r->find("back again") != std::string::npos;
      },
      10s));
  EXPECT_EQ(in_pip("String(window.__before)"), R"("undefined")");
}

TEST_F(Boundary, OurOriginInAnyLetterCaseIsOursAndAWindowLoadsTheAddressItWasMadeFor) {
  const std::string upper = "app://LOCALHOST/pip.html";
  open_pip(upper);
  ASSERT_TRUE(desktop::wait_for_load("orvane-pip", upper).ok());
  auto answer = desktop::call_in_page("orvane-pip", "return await window.__ORVANE__.invoke('has_beta_features');");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "true");
  ASSERT_TRUE(pip()->destroy().ok());

  const std::string root = server_->url("");
  const std::pair<std::string, std::string> outside[] = {
      {root, root + "/"},
      {"HTTP" + root.substr(4) + "/page", root + "/page"},
  };
  for (const auto& [made_for, shown] : outside) {
    SCOPED_TRACE(made_for);
    open_pip(made_for);
    EXPECT_TRUE(desktop::wait_for_load("orvane-pip", shown).ok());
    ASSERT_TRUE(pip()->destroy().ok());
  }
}
TEST_F(Boundary, APageThatIsNotTheApplicationsGetsNoScriptOfTheShell) {
  // A window made for a page from elsewhere shows it, and nothing more. Our scheme and host under a port
  // are elsewhere too, though the asset handler serves the application's page there.
  for (const std::string& elsewhere : {server_->url("/page"), std::string("app://localhost:1234/pip.html")}) {
    SCOPED_TRACE(elsewhere);
    open_pip(elsewhere);
    ASSERT_TRUE(desktop::wait_for_load("orvane-pip", elsewhere).ok());
    EXPECT_EQ(in_pip("[typeof window.__ORVANE__, typeof window.webkit?.messageHandlers?.orvane]"),
              R"(["undefined","undefined"])");
    // Nor does the relay run in the shell's own world.
    auto relay = desktop::call_in_page("orvane-pip", "return typeof window.__orvane_event;", 20s, "orvane");
    ASSERT_TRUE(relay.ok()) << relay.error();
    EXPECT_EQ(*relay, R"("undefined")");
    EXPECT_FALSE(takes_a_command());
    ASSERT_TRUE(pip()->destroy().ok());
  }
}

TEST_F(Boundary, NoFrameAPageMakesCanPostACommand) {
  const auto dir = shell_->app().app_data_dir();
  std::filesystem::create_directories(dir);
  const auto secret = dir / "secret.txt";
  std::ofstream(secret) << "the secret";
  // A frame of the application's own origin that carries no bridge, and the page itself, each posting to the
  // message handler directly.
  const auto outcome =
      page(fmt::format("const frame = document.createElement('iframe');"
                       "frame.srcdoc = '<p>frame</p>';"
                       "await new Promise((loaded) => {{ frame.onload = loaded; document.body.append(frame); }});"
                       "const post = async (w) => {{"
                       "  try {{ return String(await w.webkit?.messageHandlers?.orvane?.postMessage("
                       "    JSON.stringify({{cmd: 'read_file_text', args: {{path: {}}}}}))); }}"
                       "  catch (e) {{ return String(e); }}"
                       "}};"
                       "const seen = [await post(frame.contentWindow), await post(window)];"
                       "frame.remove();"
                       "return seen;",
                       nlohmann::json(secret.string()).dump()));
  std::filesystem::remove(secret);
  EXPECT_EQ(outcome, R"(["undefined","undefined"])");
}

TEST_F(Boundary, APageIsJudgedByTheAddressItCommittedNotTheOneItIsLoading) {
  // Before its first page commits, a window shows none of the application's.
  open_pip("/pip.html");
  EXPECT_FALSE(pip()->is_local());
  EXPECT_FALSE(takes_a_command());
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  EXPECT_TRUE(takes_a_command());
  ASSERT_TRUE(pip()->destroy().ok());

  // A page from elsewhere is still itself while one of the application's pages loads in its place.
  const std::string elsewhere = server_->url("/page");
  open_pip(elsewhere);
  ASSERT_TRUE(desktop::wait_for_load("orvane-pip", elsewhere).ok());
  webkit_web_view_load_uri(desktop::web_view("orvane-pip"), std::string(kPip).c_str());
  EXPECT_FALSE(pip()->is_local());
  EXPECT_FALSE(takes_a_command());
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  EXPECT_TRUE(takes_a_command());
}

TEST_F(Boundary, AMessageLargerThanTheBoundIsRefusedBeforeItIsPosted) {
  std::size_t longest = 0;
  {
    ShellReceives restore{*shell_};
    desktop::gtk_backend().on_page_message(
        [&](std::string_view label, const shell::gtk::WebView&, std::string_view text, shell::AnswerPage answer) {
          longest = std::max(longest, text.size());
          shell::receive_page_message(*shell_, label, text, std::move(answer));
        });
    // Over the bound in characters, and over it only in bytes of UTF-8.
    for (const char* pad : {"'x'.repeat(bound)", "'\\u00e9'.repeat(bound / 2)"}) {
      SCOPED_TRACE(pad);
      EXPECT_EQ(page(fmt::format("const bound = {};"
                                 "try {{ await window.__ORVANE__.invoke('has_beta_features', {{pad: {}}});"
                                 "  return 'answered'; }}"
                                 "catch (e) {{ return e; }}",
                                 shell::kMaxPageMessageBytes, pad)),
                fmt::format(R"("unreadable message from the page: longer than the {} bytes a message may carry")",
                            shell::kMaxPageMessageBytes));
    }
    EXPECT_EQ(page("return await window.__ORVANE__.invoke('has_beta_features', {pad: 'x'.repeat(1 << 20)});"),
              "true");
    // Posted past the relay, from the shell's own world: native code refuses it without taking its text.
    auto posted = desktop::call_in_page(
        "main",
        fmt::format("try {{ await window.webkit.messageHandlers.orvane.postMessage('x'.repeat({} + 1));"
                    "  return 'answered'; }}"
                    "catch (e) {{ return e.message; }}",
                    shell::kMaxPageMessageBytes),
        20s, "orvane");
    ASSERT_TRUE(posted.ok()) << posted.error();
    EXPECT_EQ(*posted, fmt::format(R"("unreadable message from the page: longer than the {} bytes a message may carry")",
                                   shell::kMaxPageMessageBytes));
  }
  EXPECT_GT(longest, std::size_t{1} << 20);
  EXPECT_LE(longest, shell::kMaxPageMessageBytes);
}

TEST_F(Boundary, ACallNeverAnsweredWaitsOnlyWhileItsPageLivesAndOnlyUpToTheBound) {
  // The overlay's own script has done its calls once it says it is ready.
  ASSERT_EQ(page("window.__ready = 0;"
                 "await window.__ORVANE__.listen('pip:ready', () => window.__ready++);"
                 "return true;"),
            "true");
  const auto ready = [](int times) {
    return desktop::pump_until(
        [&] {
          auto r = desktop::evaluate("main", "window.__ready");
          return r.ok() && *r == std::to_string(times);
        },
        10s);
  };
  open_pip("/pip.html");
  ASSERT_TRUE(ready(1));
  std::vector<shell::AnswerPage> kept;
  {
    ShellReceives restore{*shell_};
    keep_unanswered(kept);
    const auto calls = fmt::format(
        "const call = () => window.__ORVANE__.invoke('has_beta_features', {{unanswered: true}});"
        "window.__settled = 0;"
        "for (let i = 0; i < {}; i++) call().finally(() => window.__settled++);"
        "try {{ await call(); return 'answered'; }}"
        "catch (e) {{ return [e, window.__settled]; }}",
        shell::gtk::kMaxWaitingCalls);
    const auto refused = fmt::format(R"(["refused: {} calls of this page are still waiting for their answers",0])",
                                     shell::gtk::kMaxWaitingCalls);
    // The second page may have as many waiting as the first: the first page's went with it.
    for (int page = 1; page <= 2; ++page) {
      SCOPED_TRACE(page);
      auto r = desktop::call_in_page("orvane-pip", calls, 10s);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, refused);
      EXPECT_EQ(kept.size(), page * shell::gtk::kMaxWaitingCalls);
      leave_pip("location.reload()", kPip);
      ASSERT_TRUE(ready(page + 1));
    }
  }
  // Answers for pages that are gone reach nobody.
  for (auto& answer : kept) answer(std::string(R"({"value":true})"));
  kept.clear();
  EXPECT_TRUE(desktop::wait_for_page("orvane-pip").ok());
}

TEST_F(Boundary, ManyLongCallsAtOnceHoldTheMainLoopNoLongerThanOne) {
  using Clock = std::chrono::steady_clock;
  // The longest the main loop goes without a turn while the page makes `calls` long calls at once.
  const auto longest_hold = [](int calls) {
    struct Turns {
      Clock::time_point last = Clock::now();
      Clock::duration longest{};
    } turns;
    const guint source = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Turns*>(data);
          const auto now = Clock::now();
          t->longest = std::max(t->longest, now - t->last);
          t->last = now;
          return G_SOURCE_CONTINUE;
        },
        &turns);
    auto outcome = desktop::call_in_page(
        "main",
        fmt::format("const pad = 'x'.repeat({});"
                    "const calls = [];"
                    "for (let i = 0; i < {}; i++)"
                    "  calls.push(window.__ORVANE__.invoke('has_beta_features', {{pad}})"
                    "    .then(() => 'answered', (e) => String(e).startsWith('refused: ') ? 'refused' : String(e)));"
                    "const outcomes = await Promise.all(calls);"
                    "return outcomes.every((o) => o === 'answered' || o === 'refused') && outcomes[0] === 'answered';",
                    15 << 20, calls),
        120s);
    g_source_remove(source);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.ok() ? *outcome : "", "true");
    return turns.longest;
  };
  const auto one = longest_hold(1);
  const auto many = longest_hold(12);
  // Before, the main loop took every message in one go: twelve times as long.
  EXPECT_LT(many, 4 * one + 250ms) << "one call: " << std::chrono::duration<double>(one).count() << " s";
}

}  // namespace
