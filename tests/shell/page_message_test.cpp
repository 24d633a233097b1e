/*
 * Exercises how a page's message becomes an answer, first through free functions and then end to
 * end. Tables of cases pin the reader, the answer text, page addresses and the two navigation
 * policies on their own. The PageCalls tests then post messages to a shell on a headless backend,
 * which queues work until it is told to run. A post therefore shows no answer by itself: a test
 * posts, then calls `received`, which runs the queue and takes what was recorded for that label.
 * Every answer must be used and released on the test's own thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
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

TEST(PageMessage, ReadsCommandsAndPluginCalls) {
  struct Case {
    std::string_view text;
    std::string_view refusal;  // empty: read
  };
  // A refusal is matched as a substring, so a row may give just the part that tells its reason. A
  // repeated key counts as unreadable rather than letting the last one win, and a message with
  // both `cmd` and `plugin` is refused like one with neither.
  const Case cases[] = {
      {R"({"cmd":"check_online","args":{}})", ""},
      {R"({"cmd":"check_online"})", ""},
      {R"({"plugin":"event","op":"listen","args":{"event":"x"}})", ""},
      {R"(not json)", "unreadable message from the page: "},
      {R"([1])", "not a JSON object"},
      {R"({"cmd":"x","cmd":"y"})", "unreadable message from the page: "},
      {R"({"args":{}})", "either `cmd` or `plugin`"},
      {R"({"cmd":"x","plugin":"event","op":"emit"})", "either `cmd` or `plugin`"},
      {R"({"cmd":5})", "`cmd` is not text"},
      {R"({"plugin":"event"})", "`plugin` and `op` are not both text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = shell::read_page_message(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(m.ok()) << m.error();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_THAT(m.error(), HasSubstr(c.refusal));
    }
  }
  // The bound comes before any reading: a message at it is read, one byte more is not.
  std::string at_bound = R"({"cmd":"x"})";
  // JSON allows spaces after the value, so padding the 11 bytes of text up to the bound changes
  // its length and not its meaning.
  at_bound.resize(shell::kMaxPageMessageBytes, ' ');
  EXPECT_TRUE(shell::read_page_message(at_bound).ok());
  at_bound += ' ';
  auto over = shell::read_page_message(at_bound);
  ASSERT_FALSE(over.ok());
  // The figures are written out, so this fails if kMaxPageMessageBytes moves from 16777216 (16
  // MiB) without the text being updated here.
  EXPECT_EQ(over.error(),
            "unreadable message from the page: 16777217 bytes, more than the 16777216 a message may carry");

  auto plugin = shell::read_page_message(R"({"plugin":"window","op":"hide","args":{"label":"b","a":1}})");
  ASSERT_TRUE(plugin.ok());
  // std::get throws if the message was read as the other kind, so this line also checks that
  // `plugin` selects PluginMessage.
  auto& p = std::get<shell::PluginMessage>(*plugin);
  EXPECT_EQ(p.plugin, "window");
  EXPECT_EQ(p.op, "hide");
  // `label` comes before `a` on purpose: a JSON type that sorts its keys would print them the
  // other way round.
  EXPECT_EQ(p.args.dump(), R"({"label":"b","a":1})");
  auto command = shell::read_page_message(R"({"cmd":"x"})");
  ASSERT_TRUE(command.ok());
  // Absent `args` read as an empty object, not as null.
  EXPECT_EQ(std::get<shell::CommandMessage>(*command).args, nlohmann::json::object());
}

// An answer as the page's promise sees it: the JSON text it resolves from, or the message it rejects with.
std::string shown(const shell::PageAnswer& answer) { return answer ? *answer : "rejected: " + answer.error(); }

TEST(PageMessage, AnswersCarryTheValueTheBytesOrTheMessageAsValidUtf8) {
  // The keys go in out of alphabetical order to show that the answer keeps insertion order, and
  // the lone byte 0xFF, which is never valid UTF-8, must come out as U+FFFD (EF BF BD).
  oj ordered;
  ordered["z"] = 1;
  ordered["a"] = "\xff";
  // Bytes travel as base64 under `bytes` and everything else under `value`. Four bytes make one
  // full group and one left over, hence the `==`. A value that itself has a `bytes` key stays
  // nested under `value`, so the page can tell the two apart. Error text is passed on as plain
  // text, with its quotes unescaped.
  const std::pair<shell::PageAnswer, std::string_view> cases[] = {
      {shell::page_answer(shell::CommandResult(shell::Reply{ordered})),
       "{\"value\":{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}}"},
      {shell::page_answer(shell::CommandResult(shell::Reply{shell::Bytes{'R', 'I', 'F', 'F'}})),
       R"({"bytes":"UklGRg=="})"},
      {shell::page_answer(shell::CommandResult(shell::Reply{shell::Bytes{}})), R"({"bytes":""})"},
      {shell::page_answer(shell::CommandResult(shell::Reply{oj::object({{"bytes", "x"}})})),
       R"({"value":{"bytes":"x"}})"},
      {shell::page_answer(shell::CommandResult(util::err("Transcription is not running \"x\""))),
       "rejected: Transcription is not running \"x\""},
      {shell::page_answer(shell::CommandResult(util::err("bad \xff name"))), "rejected: bad \xEF\xBF\xBD name"},
      {shell::page_answer(shell::PluginResult(oj(nullptr))), R"({"value":null})"},
      {shell::page_answer(shell::PluginResult(util::err("no"))), "rejected: no"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(shown(answer), expected);
}

TEST(PageAddress, PathsResolveUnderTheApplicationsOriginAndUrlsStay) {
  // A leading slash is optional and adds no second one. Anything that already has a scheme is
  // returned unchanged, even its upper-case host.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "app://localhost/index.html"},
      {"/vt-hud.html", "app://localhost/vt-hud.html"},
      {"", "app://localhost/"},
      {"https://example.com/a", "https://example.com/a"},
      {"app://localhost/pip.html", "app://localhost/pip.html"},
      {"app://LOCALHOST/pip.html", "app://LOCALHOST/pip.html"},
  };
  for (auto [url, address] : cases) {
    EXPECT_EQ(shell::page_address(url), address) << url;
    // An empty address is a web view that shows no page yet, not one of the application's.
    if (!url.empty()) {
      // Resolving must not change whether an address counts as local, whichever form a caller
      // checks.
      EXPECT_EQ(shell::is_local_url(shell::page_address(url)), shell::is_local_url(url)) << url;
    }
  }
  EXPECT_FALSE(shell::is_local_url(""));
}

TEST(Navigation, AWindowAndItsFramesStayOnTheApplicationsPagesAndTheDocumentsFramesAreMadeOf) {
  using shell::Navigation;
  // Scheme and host compare without regard to case, but the host must match whole:
  // `localhost.example` and an explicit port are other origins. Of the `about:` addresses just
  // `blank` and `srcdoc` load.
  const std::pair<std::string_view, Navigation> cases[] = {
      {"app://localhost/pip.html", Navigation::Load},
      {"app://localhost", Navigation::Load},
      {"APP://LOCALHOST/pip.html", Navigation::Load},
      {"app://localhost.example/", Navigation::Refuse},
      {"app://localhost:1/", Navigation::Refuse},
      {"app://elsewhere/index.html", Navigation::Refuse},
      {"about:blank", Navigation::Load},
      {"about:srcdoc", Navigation::Load},
      {"data:text/html,<p>x</p>", Navigation::Load},
      {"blob:app://localhost/6f1c", Navigation::Load},
      // Web, mail and telephone addresses reach the opener only through the top frame's links.
      {"https://example.com/", Navigation::Refuse},
      {"HTTP://example.com/", Navigation::Refuse},
      {"mailto:someone@example.com", Navigation::Refuse},
      {"tel:+15550100", Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse},
      {"about:config", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"orvane://callback", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(shell::navigation_policy(url), expected) << url;
}

TEST(Navigation, TheTopFrameShowsOnlyDocumentsOfTheApplicationsOrigin) {
  using shell::Navigation;
  // Stricter than navigation_policy: `data:`, `about:blank` and `about:srcdoc`, which load there,
  // are refused here. A blob is judged by the origin written after `blob:`, so `null`, a foreign
  // origin, a bare path or nothing at all is refused.
  const std::pair<std::string_view, Navigation> cases[] = {
      {"app://localhost/pip.html", Navigation::Load},
      {"app://localhost", Navigation::Load},
      {"APP://LOCALHOST/pip.html?x#y", Navigation::Load},
      {"app://localhost:1234/pip.html", Navigation::Refuse},
      {"app://localhost.example/", Navigation::Refuse},
      // A blob document belongs to the origin of the page that made it.
      {"blob:app://localhost/6f1c", Navigation::Load},
      {"BLOB:APP://LOCALHOST/6f1c", Navigation::Load},
      {"blob:null/6f1c", Navigation::Refuse},
      {"blob:app://localhost:1234/6f1c", Navigation::Refuse},
      {"blob:https://example.com/6f1c", Navigation::Refuse},
      {"blob:/pip.html", Navigation::Refuse},
      {"blob:", Navigation::Refuse},
      {"data:text/html,<p>x</p>", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"about:srcdoc", Navigation::Refuse},
      {"https://example.com/", Navigation::Refuse},
      {"mailto:someone@example.com", Navigation::Refuse},
      // A path is no document's address.
      {"/pip.html", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(shell::top_frame_policy(url), expected) << url;
}

TEST(NormalizedAddress, IsTheFormAWebViewGivesAnAddressBackIn) {
  // Scheme and host become lower case, an empty path becomes `/`, and a port is dropped only when
  // it is the scheme's default: 443 for https and 80 for http, while 8080 stays. `%7e` is decoded
  // because `~` needs no escaping. Text that is not a URL comes back as it was.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:5174", "http://127.0.0.1:5174/"},
      {"HTTP://Example.COM/a", "http://example.com/a"},
      {"https://example.com:443/a?b#c", "https://example.com/a?b#c"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:8080/%7euser", "http://example.com:8080/~user"},
      {"app://LOCALHOST/pip.html", "app://localhost/pip.html"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"not a url", "not a url"},
  };
  for (auto [url, normal] : cases) EXPECT_EQ(shell::normalized_address(url), normal) << url;
}

// Pages on a headless shell posting what the bridge posts, each message with its own answer.
class PageCalls : public testing::Test {
 protected:
  // `context` and `builder` are static because they run in the initializer list, before the
  // fixture is fully built.
  PageCalls() : shell_(builder(), context(), backend_, {std::filesystem::temp_directory_path()}) {
    EXPECT_TRUE(shell_.start().ok());
  }

  static shell::Context context() {
    auto c = shelltest::context("main", {{"event", "listen"}});
    // Narrows the `*` that the shared helper sets, so that a plugin call from a window with
    // another label has no grant.
    c.capability.windows = {"main"};
    return c;
  }

  static shell::Builder builder() {
    shell::Builder b;
    // The return value says whether the command was taken. False for an unknown name leads to the
    // "not found" rejection that the first PageCalls test expects.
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

  // The answer is recorded under the label; the test's thread is the main thread, the only one that may
  // use or let go of what answers the page.
  void post(std::string_view label, std::string_view text) {
    // A shared_ptr built from null with a deleter still runs that deleter when its last copy goes.
    // Captured by the callback below, it notes the thread on which the callback is finally
    // released, even if the callback never ran. The flag is only ever or-ed, so one lapse sticks.
    std::shared_ptr<void> held(nullptr, [this](void*) { off_main_ |= std::this_thread::get_id() != main_; });
    // The label is copied into a string because the callback can run after the caller's view has
    // gone.
    shell::receive_page_message(shell_, label, text, [this, held, label = std::string(label)](shell::PageAnswer a) {
      off_main_ |= std::this_thread::get_id() != main_;
      // The map has no lock; it relies on callbacks running on the main thread.
      answers_[label].push_back(shown(a));
    });
  }

  // Taking the answers empties the entry, so the next call returns only newer ones. A label that
  // never got an answer gives an empty list.
  std::vector<std::string> received(std::string_view label) {
    backend_.run_pending();
    EXPECT_FALSE(off_main_) << "an answer was used or let go of off the main thread";
    return std::exchange(answers_[std::string(label)], {});
  }

  // The answers of the page in `label` once there are `count`, read on workers or not; bounded in time.
  std::vector<std::string> received(std::string_view label, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Messages read on a worker arrive only when the queue is run after the reading is done, so
    // this polls. At the deadline it stops and returns what there is, letting the caller's matcher
    // fail instead of hanging.
    while (answers_[std::string(label)].size() < count && std::chrono::steady_clock::now() < deadline) {
      backend_.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return received(label);
  }

  // Declared before `shell_`, whose constructor is passed it: members are built in declaration
  // order and destroyed in reverse.
  shell::headless::Backend backend_;
  shell::Shell shell_;
  const std::thread::id main_ = std::this_thread::get_id();
  bool off_main_ = false;
  std::map<std::string, std::vector<std::string>> answers_;
};

TEST_F(PageCalls, CommandsAndPluginCallsAreAnsweredInThePageThatAsked) {
  post("main", R"({"cmd":"has_beta_features","args":{}})");
  post("main", R"({"cmd":"get_recorded_audio"})");
  post("main", R"({"cmd":"later"})");
  post("main", R"({"cmd":"nope"})");
  post("main", R"({"plugin":"event","op":"listen","args":{"event":"x"}})");
  post("main", R"({"plugin":"event","op":"listen"})");
  post("main", R"({"cmd":9})");
  // Seven posts give seven answers in posting order, the one from another thread included. The
  // bytes 1, 2, 3 fill one base64 group exactly, so `AQID` has no padding. `listen` without its
  // arguments is rejected on its own, and the calls after it are still answered.
  EXPECT_THAT(received("main"),
              ElementsAre(R"({"value":true})", R"({"bytes":"AQID"})", R"({"value":"late"})",
                          "rejected: command `nope` not found", R"({"value":1})", testing::StartsWith("rejected: "),
                          testing::StartsWith("rejected: unreadable message")));
  // Nothing else reaches the page by script: events are the only scripts.
  EXPECT_THAT(dynamic_cast<shell::headless::WebView&>(*shell_.app().get_window("main")->web_view()).take_scripts(),
              ElementsAre());
}

TEST_F(PageCalls, TheCapabilityRefusesAPluginCallOfAnotherWindowAndCommandsOfARemotePage) {
  // This window shows one of the application's own pages but lies outside the capability; the next
  // one is refused for its page's address instead.
  ASSERT_TRUE(shell_.open_window(shelltest::window("other")).ok());
  ASSERT_TRUE(shell_.open_window(shelltest::window("remote", "https://example.com/")).ok());
  post("other", R"({"plugin":"event","op":"listen","args":{"event":"x"}})");
  post("remote", R"({"cmd":"has_beta_features"})");
  EXPECT_THAT(received("other"), ElementsAre(testing::StartsWith("rejected: ")));
  EXPECT_THAT(received("remote"), ElementsAre(HasSubstr("is not one of the application's own")));
}

TEST_F(PageCalls, AnAnswerForAWindowMadeAgainUnderItsLabelIsDropped) {
  ASSERT_TRUE(shell_.open_window(shelltest::window("pip")).ok());
  post("pip", R"({"cmd":"has_beta_features"})");
  post("pip", R"({"cmd":"later"})");
  // The window must go before `received` runs the queue, while both answers are still waiting. The
  // new window has the same label, so an answer matched by label alone would wrongly reach it.
  ASSERT_TRUE(shell_.app().get_window("pip")->destroy().ok());
  ASSERT_TRUE(shell_.open_window(shelltest::window("pip")).ok());
  EXPECT_THAT(received("pip"), ElementsAre());
  // A label with no window gets no answer at all, not even a rejection.
  post("nowhere", R"({"cmd":"has_beta_features"})");
  EXPECT_THAT(received("nowhere"), ElementsAre());
}

TEST_F(PageCalls, ALongMessageIsReadOffTheMainThreadAndHandedOnInTheOrderPosted) {
  // The JSON around the padding adds 45 bytes, so padding of kReadOnMainThreadBytes gives a
  // message just over that size, and 15 MiB of padding still stays under the 16 MiB a message may
  // carry.
  const auto with_pad = [](std::size_t bytes) {
    return R"({"cmd":"has_beta_features","args":{"pad":")" + std::string(bytes, 'x') + R"("}})";
  };
  // A long call, then a short one: the short one waits for the long one to be read.
  post("main", with_pad(shell::kReadOnMainThreadBytes));
  post("main", R"({"plugin":"event","op":"listen","args":{"event":"x"}})");
  EXPECT_THAT(received("main", 2), ElementsAre(R"({"value":true})", R"({"value":1})"));

  // No more than the bound waits to be read: the call past it is refused at once.
  const auto calls = shell::kMaxUnreadBytes / (15 << 20) + 1;
  for (std::size_t i = 0; i < calls; ++i) post("main", with_pad(15 << 20));
  auto answers = received("main", calls);
  // Exactly one call is refused. Answers are counted rather than compared in order, since the
  // refusal need not wait for the calls still being read.
  EXPECT_EQ(static_cast<std::size_t>(std::count(answers.begin(), answers.end(), R"({"value":true})")), calls - 1);
  EXPECT_THAT(answers, testing::Contains(testing::StartsWith("rejected: refused: ")));
}

}  // namespace
