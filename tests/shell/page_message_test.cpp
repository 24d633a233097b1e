#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "shell/headless/backend.hpp"
#include "shell/origin.hpp"
#include "shell/page_message.hpp"
#include "shell/shell.hpp"

namespace {

using oj = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(PageMessage, ReadsCommandsAndPluginCallsAndKeepsTheCallIdOfARefusal) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> call;
    std::string_view refusal;  // empty: read
  };
  const Case cases[] = {
      {R"({"call":1,"cmd":"check_online","args":{}})", 1, ""},
      {R"({"call":7,"cmd":"check_online"})", 7, ""},
      {R"({"call":9007199254740992,"plugin":"event","op":"listen","args":{"event":"x"}})", 9007199254740992ull, ""},
      {R"(not json)", std::nullopt, "unreadable message from the page: "},
      {R"([1])", std::nullopt, "not a JSON object"},
      {R"({"cmd":"x"})", std::nullopt, "`call` is not a whole number"},
      {R"({"call":0,"cmd":"x"})", std::nullopt, "`call` is not a whole number"},
      {R"({"call":-1,"cmd":"x"})", std::nullopt, "`call` is not a whole number"},
      {R"({"call":1.5,"cmd":"x"})", std::nullopt, "`call` is not a whole number"},
      {R"({"call":9007199254740993,"cmd":"x"})", std::nullopt, "`call` is not a whole number"},
      {R"({"call":1,"cmd":"x","call":2})", std::nullopt, "unreadable message from the page: "},
      {R"({"call":3})", 3, "either `cmd` or `plugin`"},
      {R"({"call":3,"cmd":"x","plugin":"event","op":"emit"})", 3, "either `cmd` or `plugin`"},
      {R"({"call":4,"cmd":5})", 4, "`cmd` is not text"},
      {R"({"call":5,"plugin":"event"})", 5, "`plugin` and `op` are not both text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::uint64_t> call = 99;
    auto m = shell::read_page_message(c.text, call);
    EXPECT_EQ(call, c.call);
    if (c.refusal.empty()) {
      ASSERT_TRUE(m.ok()) << m.error();
      EXPECT_EQ(m->call, *c.call);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_THAT(m.error(), HasSubstr(c.refusal));
    }
  }
  std::optional<std::uint64_t> call;
  auto plugin = shell::read_page_message(R"({"call":2,"plugin":"window","op":"hide","args":{"label":"b","a":1}})", call);
  ASSERT_TRUE(plugin.ok());
  auto& p = std::get<shell::PluginMessage>(plugin->request);
  EXPECT_EQ(p.plugin, "window");
  EXPECT_EQ(p.op, "hide");
  EXPECT_EQ(p.args.dump(), R"({"label":"b","a":1})");
  auto command = shell::read_page_message(R"({"call":2,"cmd":"x"})", call);
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(std::get<shell::CommandMessage>(command->request).args, nlohmann::json::object());
}

TEST(PageMessage, AnswerScriptsSettleThePromiseWithValueBytesOrMessage) {
  oj ordered;
  ordered["z"] = 1;
  ordered["a"] = "\xff";
  EXPECT_EQ(shell::answer_script(3, shell::CommandResult(shell::Reply{ordered})),
            "window.__ORVANE__.answer(3,true,{\"z\":1,\"a\":\"\xEF\xBF\xBD\"})");
  EXPECT_EQ(shell::answer_script(4, shell::CommandResult(shell::Reply{shell::Bytes{'R', 'I', 'F', 'F'}})),
            R"(window.__ORVANE__.answerBytes(4,"UklGRg=="))");
  EXPECT_EQ(shell::answer_script(5, shell::CommandResult(shell::Reply{shell::Bytes{}})),
            R"(window.__ORVANE__.answerBytes(5,""))");
  EXPECT_EQ(shell::answer_script(6, shell::CommandResult(util::err("Transcription is not running \"x\""))),
            R"(window.__ORVANE__.answer(6,false,"Transcription is not running \"x\""))");
  EXPECT_EQ(shell::answer_script(7, shell::PluginResult(oj(nullptr))), "window.__ORVANE__.answer(7,true,null)");
  EXPECT_EQ(shell::answer_script(8, shell::PluginResult(util::err("no"))), R"(window.__ORVANE__.answer(8,false,"no"))");
}

TEST(PageAddress, PathsResolveUnderTheApplicationsOriginAndUrlsStay) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "app://localhost/index.html"},
      {"/vt-hud.html", "app://localhost/vt-hud.html"},
      {"", "app://localhost/"},
      {"https://example.com/a", "https://example.com/a"},
      {"app://localhost/pip.html", "app://localhost/pip.html"},
  };
  for (auto [url, address] : cases) {
    EXPECT_EQ(shell::page_address(url), address) << url;
    EXPECT_EQ(shell::is_local_url(shell::page_address(url)), shell::is_local_url(url)) << url;
  }
}

// Pages on a headless shell posting what the bridge posts; the answers are read from their web views.
class PageCalls : public testing::Test {
 protected:
  PageCalls() : shell_(builder(), context(), backend_, {std::filesystem::temp_directory_path()}) {
    EXPECT_TRUE(shell_.start().ok());
  }

  static shell::Context context() {
    auto c = shelltest::context("main", {{"event", "listen"}});
    c.capability.windows = {"main"};
    return c;
  }

  static shell::Builder builder() {
    shell::Builder b;
    b.invoke_handler([](shell::Invocation& inv) {
      if (inv.command == "has_beta_features") {
        inv.respond(shell::Reply{oj(true)});
        return true;
      }
      if (inv.command == "get_recorded_audio") {
        inv.respond(shell::Reply{shell::Bytes{1, 2, 3}});
        return true;
      }
      if (inv.command == "later") {
        // Answered from another thread, as a runtime command is.
        std::thread([respond = inv.respond] { respond(shell::Reply{oj("late")}); }).join();
        return true;
      }
      return false;
    });
    return b;
  }

  void post(std::string_view label, std::string_view text) { shell::receive_page_message(shell_, label, text); }

  std::vector<std::string> received(std::string_view label) {
    backend_.run_pending();
    auto w = shell_.app().get_window(label);
    return w ? dynamic_cast<shell::headless::WebView&>(*w->web_view()).take_scripts() : std::vector<std::string>{};
  }

  shell::headless::Backend backend_;
  shell::Shell shell_;
};

TEST_F(PageCalls, CommandsAndPluginCallsAreAnsweredInThePageThatAsked) {
  post("main", R"({"call":1,"cmd":"has_beta_features","args":{}})");
  post("main", R"({"call":2,"cmd":"get_recorded_audio"})");
  post("main", R"({"call":3,"cmd":"later"})");
  post("main", R"({"call":4,"cmd":"nope"})");
  post("main", R"({"call":5,"plugin":"event","op":"listen","args":{"event":"x"}})");
  post("main", R"({"call":6,"plugin":"event","op":"listen"})");
  post("main", R"({"call":7,"cmd":9})");
  post("main", R"({"cmd":"has_beta_features"})");
  EXPECT_THAT(received("main"),
              ElementsAre("window.__ORVANE__.answer(1,true,true)", R"(window.__ORVANE__.answerBytes(2,"AQID"))",
                          R"(window.__ORVANE__.answer(3,true,"late"))",
                          R"(window.__ORVANE__.answer(4,false,"command `nope` not found"))",
                          "window.__ORVANE__.answer(5,true,1)",
                          testing::StartsWith("window.__ORVANE__.answer(6,false,"),
                          testing::StartsWith("window.__ORVANE__.answer(7,false,\"unreadable message")));
}

TEST_F(PageCalls, TheCapabilityRefusesAPluginCallOfAnotherWindowAndCommandsOfARemotePage) {
  ASSERT_TRUE(shell_.open_window(shelltest::window("other")).ok());
  ASSERT_TRUE(shell_.open_window(shelltest::window("remote", "https://example.com/")).ok());
  post("other", R"({"call":1,"plugin":"event","op":"listen","args":{"event":"x"}})");
  post("remote", R"({"call":1,"cmd":"has_beta_features"})");
  EXPECT_THAT(received("other"), ElementsAre(testing::StartsWith("window.__ORVANE__.answer(1,false,")));
  EXPECT_THAT(received("remote"), ElementsAre(HasSubstr("is not one of the application's own")));
}

TEST_F(PageCalls, AnAnswerForAWindowMadeAgainUnderItsLabelIsDropped) {
  ASSERT_TRUE(shell_.open_window(shelltest::window("pip")).ok());
  post("pip", R"({"call":1,"cmd":"has_beta_features"})");
  ASSERT_TRUE(shell_.app().get_window("pip")->destroy().ok());
  ASSERT_TRUE(shell_.open_window(shelltest::window("pip")).ok());
  EXPECT_THAT(received("pip"), ElementsAre());
  post("nowhere", R"({"call":1,"cmd":"has_beta_features"})");
  EXPECT_THAT(received("main"), ElementsAre());
}

}  // namespace
