// The web view as the boundary of native code: what a page that is not one of the application's own, and a
// frame a page makes, can reach (nothing), with pages from elsewhere served by the test on a loopback port.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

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
#include "shell/gtk/backend.hpp"
#include "shell/page_message.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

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

  std::unique_ptr<desktop::PageServer> server_;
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

TEST_F(Boundary, AWindowKeepsItsPageAndHandsOtherAddressesToTheOpener) {
  const std::string away = server_->url("/away");
  const auto link = [](std::string_view to) {
    return fmt::format(
        "{{ const a = document.createElement('a'); a.href = '{}'; document.body.append(a); a.click(); }}", to);
  };
  struct Case {
    const char* name;
    std::string script;
    std::string opened;
  };
  const Case cases[] = {
      {"a script", fmt::format("location.href = '{}'", away), away},
      {"a link", link(away), away},
      {"a mail link", link("mailto:someone@example.com"), "mailto:someone@example.com"},
      {"a telephone link", link("tel:+15550100"), "tel:+15550100"},
  };
  auto& launcher = dynamic_cast<platform::sim::SimLauncher&>(platform::launcher());
  open_pip("/pip.html");
  ASSERT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = launcher.opened().size();
    ASSERT_EQ(in_pip(c.script + "; true"), "true");
    ASSERT_TRUE(desktop::pump_until([&] { return launcher.opened().size() > before; }, 10s));
    EXPECT_EQ(launcher.opened().back(), std::vector<std::string>{c.opened});
    EXPECT_EQ(pip()->web_view()->uri(), kPip);
    EXPECT_TRUE(desktop::wait_for_page("orvane-pip").ok());
  }
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(Boundary, APageThatIsNotTheApplicationsGetsNoScriptOfTheShell) {
  // A window made for a page from elsewhere shows it, and nothing more.
  const std::string elsewhere = server_->url("/page");
  open_pip(elsewhere);
  ASSERT_TRUE(desktop::wait_for_load("orvane-pip", elsewhere).ok());
  EXPECT_EQ(in_pip("[typeof window.__ORVANE__, typeof window.webkit?.messageHandlers?.orvane]"),
            R"(["undefined","undefined"])");
  EXPECT_FALSE(takes_a_command());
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

TEST_F(Boundary, AMessageLargerThanTheBoundIsRefusedUnread) {
  EXPECT_THAT(page(fmt::format("try {{ await window.__ORVANE__.invoke('has_beta_features', {{pad: 'x'.repeat({})}});"
                               "  return 'answered'; }}"
                               "catch (e) {{ return e; }}",
                               shell::kMaxPageMessageBytes)),
              HasSubstr(fmt::format("more than the {} a message may carry", shell::kMaxPageMessageBytes)));
  EXPECT_EQ(page("return await window.__ORVANE__.invoke('has_beta_features');"), "true");
}

// Puts the shell back as the receiver of the pages' messages, however the test ends.
struct ShellReceives {
  ~ShellReceives() { shell::gtk::attach(desktop::gtk_backend(), shell); }
  shell::Shell& shell;
};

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
    // Native code that answers none of the test's calls; the page's own still reach the shell.
    desktop::gtk_backend().on_page_message(
        [&](std::string_view label, const shell::gtk::WebView&, std::string_view text, shell::AnswerPage answer) {
          if (text.find("\"unanswered\"") == std::string_view::npos)
            return shell::receive_page_message(*shell_, label, text, std::move(answer));
          kept.push_back(std::move(answer));
        });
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

}  // namespace
