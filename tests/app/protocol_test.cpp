/*
 * Drives the JSON line protocol of the headless shell: the shape of each answer, refused input,
 * the order of answers and what happens at exit. The fixture joins a session to a started shell
 * and collects its output in `lines_` under `m_`. Tests either handle a request at once through
 * `take`, or queue it with `submit` and let `backend_.run_pending()` play the main thread. Later
 * tests feed sessions through real pipes with a reading thread, and the last ones exercise the
 * output sink and the line reader without a shell.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/dispatch.hpp"
#include "app/headless/lines.hpp"
#include "app/headless/protocol.hpp"
#include "app/setup.hpp"
#include "fixture.hpp"
#include "util/base64.hpp"

namespace {

using nlohmann::json;
using testing::ElementsAre;

// The stdio protocol driven in-process over a shell whose only command answers raw bytes.
class Protocol : public testing::Test {
 protected:
  // The shell is started before the session is made over it. `backend_` is declared before
  // `shell_`, which refers to it, so it is built earlier and destroyed later.
  Protocol() : shell_(builder(), apptest::context(), backend_, {apptest::temp_dir("protocol")}) {
    EXPECT_TRUE(shell_.start().ok());
    // The sink takes the lock because answers can also be written from an input thread, as happens
    // for lines read after the loop has ended.
    session_ = std::make_unique<app::headless::Session>(shell_, [this](std::string_view l) {
      std::lock_guard g(m_);
      lines_.emplace_back(l);
    });
    app::headless::register_builtin_sim_actions(shell_);
    app::headless::register_sim_action("test.yes", [](const json&) -> app::headless::SimResult {
      return nlohmann::ordered_json(true);
    });
  }
  // The session goes first, while the shell it refers to and the lock and list its sink writes to
  // still exist.
  ~Protocol() override {
    session_.reset();
  }

  static shell::Builder builder() {
    // The rows and the index are static because the handler uses the index without capturing it,
    // and the shell keeps calling that handler after this function returns. The rows come first
    // since the index is built from them.
    static const std::vector<shell::CommandRow> rows = {
        {"get_recorded_audio", {},
         shell::MainBody([](const shell::Args&, const shell::AppHandle&) -> shell::CommandResult {
           // The zero and the 0xFE show that the reply is carried as bytes and not as text: 52 49
           // 00 FE becomes `UkkA/g==` in Base64.
           return shell::Reply{shell::Bytes{'R', 'I', 0, 0xFE}};
         })},
        {"get_draft_audio", {{"draftId", shell::ArgType::String}},
         shell::MainBody([](const shell::Args&, const shell::AppHandle&) -> shell::CommandResult {
           return shell::Reply{shell::Bytes{}};
         })},
    };
    static const app::CommandIndex index(rows);
    shell::Builder b;
    b.invoke_handler([](shell::Invocation& inv) { return app::dispatch(index, inv); });
    b.on_menu_event(app::handle_menu_event);
    b.setup(app::setup_app);
    return b;
  }

  // Returns all lines written since the last call, events included, and leaves the list empty. The
  // request is handled before the lock is taken: the sink locks the same mutex, which is not
  // recursive, so holding it here would deadlock.
  std::vector<std::string> take(std::string_view request) {
    session_->handle_line(request);
    std::lock_guard g(m_);
    return std::exchange(lines_, {});
  }

  shell::headless::Backend backend_;
  shell::Shell shell_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::unique_ptr<app::headless::Session> session_;
};

TEST_F(Protocol, ReadyLine) {
  session_->ready();
  EXPECT_THAT(lines_, ElementsAre(R"({"ready":true,"version":"1.1.5"})"));
}

TEST_F(Protocol, AnswerShapes) {
  // Each error echoes the request's id where one could be read; `[1,2]` is valid JSON but has no
  // id, so its answer carries null. Command names are case-sensitive, and an argument is refused
  // with a different text when it is absent than when raw bytes were sent in place of the object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"cmd":"get_recorded_audio"})", R"({"id":1,"ok":true,"bytes_b64":"UkkA/g=="})"},
      {R"({"id":2,"cmd":"get_draft_audio","args":{"draftId":"a"}})", R"({"id":2,"ok":true,"bytes_b64":""})"},
      {R"({"id":3,"cmd":"get_draft_audio","raw_b64":"AAE="})",
       R"({"id":3,"ok":false,"error":"command `get_draft_audio` refused argument `draftId`: expected a JSON object of arguments, got raw bytes"})"},
      {R"({"id":4,"cmd":"get_draft_audio"})",
       R"({"id":4,"ok":false,"error":"command `get_draft_audio` refused argument `draftId`: missing required argument"})"},
      {R"({"id":5,"cmd":"Get_recorded_audio"})", R"({"id":5,"ok":false,"error":"command `Get_recorded_audio` not found"})"},
      {R"({"id":6,"cmd":"get_recorded_audio","window":"orvane-pip"})",
       R"({"id":6,"ok":false,"error":"no window labelled `orvane-pip`"})"},
      {R"({"id":7,"cmd":"get_draft_audio","raw_b64":"%%"})", R"({"id":7,"ok":false,"error":"`raw_b64` is not Base64 text"})"},
      {R"({"id":8,"sim":"no.such.action"})", R"({"id":8,"ok":false,"error":"unknown sim action `no.such.action`"})"},
      {R"({"id":9})", R"({"id":9,"ok":false,"error":"a request needs `cmd`, `plugin` or `sim`"})"},
      {R"([1,2])", R"({"id":null,"ok":false,"error":"unreadable request: not a JSON object"})"},
      {R"({"id":10,"plugin":"window","op":"hide","args":{"label":"main"}})",
       R"({"id":10,"ok":false,"error":"plugin operation `window.hide` is not allowed: no capability grants it"})"},
  };
  for (auto& [request, answer] : cases) {
    SCOPED_TRACE(request);
    EXPECT_THAT(take(request), ElementsAre(answer));
  }
  EXPECT_THAT(take("{not json"),
              ElementsAre(R"({"id":null,"ok":false,"error":"unreadable request: parse error at line 1, column 3: )"
                          R"(syntax error while parsing object key - invalid literal; last read: '{no'; )"
                          R"(expected string literal"})"));
}

TEST_F(Protocol, IdsAreWholeNumbersOrStrings) {
  const std::string refused =
      R"({"id":null,"ok":false,"error":"unreadable request: `id` must be a whole number in the 64-bit range or a string"})";
  // An empty second value marks an id that must be refused. The accepted range runs from -2^63 to
  // 2^64-1, and the cases one step past either end fail. `1e3` and `2.0` are whole in value but
  // written as floating-point numbers, so they are refused too, while null is accepted and echoed.
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"},
      {R"("req-7")", R"("req-7")"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"null", "null"},
      {"1.5", ""},
      {"1e3", ""},
      {"2.0", ""},
      {"18446744073709551616", ""},
      {"-9223372036854775809", ""},
      {"true", ""},
      {"[1]", ""},
      {R"({"n":1})", ""},
  };
  for (const auto& [id, echoed] : cases) {
    SCOPED_TRACE(id);
    const auto expected = echoed.empty() ? refused : R"({"id":)" + echoed + R"(,"ok":true,"result":true})";
    EXPECT_THAT(take(R"({"id":)" + id + R"(,"sim":"test.yes"})"), ElementsAre(expected));
  }
}

TEST_F(Protocol, DuplicateKeysAndDeepNestingAreUnreadable) {
  const std::string too_deep = R"({"id":null,"ok":false,"error":"unreadable request: nested deeper than 256 levels"})";
  // `deep(2)` gives `[[]]`, and `deep_object(2)` gives `{"a":{"a":1}}`.
  const auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto deep_object = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  // The depth bound holds wherever the value sits: in the id, the arguments, an event payload or a
  // field the action does not use. The last case nests 250 arrays inside the request object, which
  // stays within 256. A refused request is answered with a null id even when its own id came first
  // and was valid.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"id":2,"sim":"test.yes"})", R"({"id":null,"ok":false,"error":"unreadable request: duplicate key \"id\""})"},
      {R"({"id":1,"cmd":"get_draft_audio","args":{"draftId":"a","draftId":"b"}})",
       R"({"id":null,"ok":false,"error":"unreadable request: duplicate key \"draftId\""})"},
      {R"({"id":)" + deep(50'000) + R"(,"sim":"test.yes"})", too_deep},
      {R"({"id":1,"cmd":"get_draft_audio","args":)" + deep_object(50'000) + "}", too_deep},
      {R"({"id":1,"plugin":"event","op":"emit","args":{"event":"x","payload":)" + deep(50'000) + "}}", too_deep},
      {R"({"id":1,"sim":"test.yes","label":)" + deep(80'000) + "}", too_deep},
      {R"({"id":1,"sim":"test.yes","v":)" + deep(250) + "}", R"({"id":1,"ok":true,"result":true})"},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    EXPECT_THAT(take(request), ElementsAre(answer));
  }
}

TEST_F(Protocol, ErrorsQuoteAShortPrefixOfLongInput) {
  // Five million bytes would make an answer as long as the request if the name were echoed whole.
  // Only the first 32 bytes are quoted, followed by the full length.
  const std::string name(5'000'000, 'n');
  const std::string prefix(32, 'n');
  // In the last case the text before the name is 15 bytes long, so the input ends at column
  // 5000015 and the error points one past it. The token quoted there includes its opening quote,
  // which leaves room for 31 letters of the name and makes the length 5000001.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"cmd":")" + name + R"("})",
       R"({"id":1,"ok":false,"error":"command `)" + prefix + R"(… (5000000 bytes)` not found"})"},
      {R"({"id":2,"sim":")" + name + R"("})",
       R"({"id":2,"ok":false,"error":"unknown sim action `)" + prefix + R"(… (5000000 bytes)`"})"},
      {R"({"id":3,"cmd":"get_recorded_audio","window":")" + name + R"("})",
       R"({"id":3,"ok":false,"error":"no window labelled `)" + prefix + R"(… (5000000 bytes)`"})"},
      {R"({"id":4,"sim":"window.close","label":")" + name + R"("})",
       R"({"id":4,"ok":false,"error":"no window labelled `)" + prefix + R"(… (5000000 bytes)`"})"},
      {R"({"id":5,"plugin":")" + name + R"(","op":"x"})",
       R"({"id":5,"ok":false,"error":"plugin operation `)" + prefix + R"(… (5000000 bytes).x` is not allowed: no capability grants it"})"},
      {R"({"id":6,"cmd":")" + name,
       R"({"id":null,"ok":false,"error":"unreadable request: parse error at line 1, column 5000016: syntax error )"
       R"(while parsing value - invalid string: missing closing quote; last read: '\")" +
           std::string(31, 'n') + R"(… (5000001 bytes)'"})"},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(answer.substr(0, 60));
    EXPECT_THAT(take(request), ElementsAre(answer));
  }
}

TEST_F(Protocol, LinesReadOnTheInputThreadAreHandledInOrderOnTheMainThread) {
  // The broken line sits between two good ones to show that its error waits for its turn and does
  // not overtake the first answer.
  for (auto line : {R"({"id":1,"sim":"test.yes"})", "{broken", R"({"id":"three","sim":"test.yes"})"}) {
    ASSERT_TRUE(session_->submit(line));
  }
  // `submit` only queues: nothing is answered until the main thread runs its pending work.
  EXPECT_TRUE(lines_.empty());
  backend_.run_pending();
  std::lock_guard g(m_);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], R"({"id":1,"ok":true,"result":true})");
  EXPECT_THAT(lines_[1], testing::StartsWith(R"({"id":null,"ok":false,"error":"unreadable request: parse error)"));
  EXPECT_EQ(lines_[2], R"({"id":"three","ok":true,"result":true})");
}

TEST_F(Protocol, AtTheEndEveryRequestStillOwedIsAnsweredOnce) {
  // Holds the replies in order of request: index 0 belongs to id 1 and index 1 to id "three".
  std::vector<app::headless::SimReply> replies;
  app::headless::register_deferred_sim_action("test.never", [&](const json&, app::headless::SimReply reply) {
    replies.push_back(std::move(reply));
  });
  EXPECT_TRUE(take(R"({"id":1,"sim":"test.never"})").empty());
  EXPECT_THAT(take(R"({"id":2,"sim":"test.yes"})"), ElementsAre(R"({"id":2,"ok":true,"result":true})"));
  EXPECT_TRUE(take(R"({"id":"three","sim":"test.never"})").empty());
  // One line still waits for the main thread when the input ends.
  ASSERT_TRUE(session_->submit(R"({"id":4,"sim":"test.yes"})"));
  replies.at(1)(nlohmann::ordered_json("late but in time"));

  // Id 1 was taken but never got its reply, and id 4 is still in the queue, so both receive the
  // exiting error. Id "three" was answered before this call and must not be answered again.
  session_->finish(std::chrono::milliseconds(50));
  const std::string exiting = R"(,"ok":false,"error":"orvane-headless is exiting before this request was answered"})";
  {
    std::lock_guard g(m_);
    EXPECT_THAT(std::exchange(lines_, {}), ElementsAre(R"({"id":"three","ok":true,"result":"late but in time"})",
                                                       R"({"id":1)" + exiting, R"({"id":4)" + exiting));
  }
  // What comes after has nobody to answer.
  replies.at(0)(nlohmann::ordered_json("too late"));
  // The line with id 4 was queued for the main thread and has had its answer, so running the queue
  // now must not produce a second one.
  backend_.run_pending();
  EXPECT_TRUE(session_->wait_idle(std::chrono::milliseconds(1)));
  std::lock_guard g(m_);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Protocol, AfterTheLoopHasEndedWhatItNeverTookIsAnsweredAtOnce) {
  // Kept outside the action so that the test can answer id 1 after the loop has ended.
  app::headless::SimReply pending;
  app::headless::register_deferred_sim_action("test.later", [&](const json&, app::headless::SimReply reply) {
    pending = std::move(reply);
  });
  EXPECT_TRUE(take(R"({"id":1,"sim":"test.later"})").empty());
  ASSERT_TRUE(session_->submit(R"({"id":2,"sim":"test.yes"})"));
  // Quit: the loop stops with one line still waiting for it.
  backend_.stop();
  session_->loop_ended();
  // False tells the reader that the loop no longer takes lines, yet the request still gets its
  // answer, written during this call.
  EXPECT_FALSE(session_->submit(R"({"id":3,"sim":"test.yes"})"));
  const std::string exiting = R"(,"ok":false,"error":"orvane-headless is exiting before this request was answered"})";
  {
    std::lock_guard g(m_);
    EXPECT_THAT(std::exchange(lines_, {}), ElementsAre(R"({"id":2)" + exiting, R"({"id":3)" + exiting));
  }
  // What the loop took is still owed, and its answer still comes.
  EXPECT_FALSE(session_->wait_idle(std::chrono::milliseconds(1)));
  pending(nlohmann::ordered_json("done"));
  EXPECT_TRUE(session_->wait_idle(std::chrono::milliseconds(1)));
  std::lock_guard g(m_);
  EXPECT_THAT(lines_, ElementsAre(R"({"id":1,"ok":true,"result":"done"})"));
}

TEST_F(Protocol, ALineIsExactlyOneJsonObject) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after the embedded NUL; a plain literal converted to a string
  // would stop there. The object itself is 25 bytes long, so the NUL stands at column 26. In the
  // last case a space takes that column and the second object starts at 27.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\":7,\"sim\":\"test.yes\"}\0garbage"s,
       R"({"id":null,"ok":false,"error":"unreadable request: parse error at line 1, column 26: unexpected NUL byte"})"},
      {"{\"id\":7,\"sim\":\"test.yes\"}\0"s,
       R"({"id":null,"ok":false,"error":"unreadable request: parse error at line 1, column 26: unexpected NUL byte"})"},
      {R"({"id":7,"sim":"test.yes"} {"id":8})",
       R"({"id":null,"ok":false,"error":"unreadable request: parse error at line 1, column 27: syntax error while )"
       R"(parsing value - unexpected '{'; expected end of input"})"},
  };
  for (const auto& [request, answer] : cases) {
    // Prints the request in escaped form, since it can hold a NUL.
    SCOPED_TRACE(testing::PrintToString(request));
    EXPECT_THAT(take(request), ElementsAre(answer));
  }
}

TEST_F(Protocol, EventsAreOneLineEach) {
  // The result is the listener's id, which the `unlisten` request at the end of this test passes
  // back.
  EXPECT_THAT(take(R"({"id":1,"plugin":"event","op":"listen","args":{"event":"menu:feedback"}})"),
              ElementsAre(R"({"id":1,"ok":true,"result":1})"));
  // The event line comes before the answer to the request that caused it.
  EXPECT_THAT(take(R"({"id":2,"sim":"menu.click","item":"help_feedback"})"),
              ElementsAre(R"({"event":"menu:feedback","payload":null})", R"({"id":2,"ok":true,"result":null})"));
  EXPECT_THAT(take(R"({"id":3,"sim":"menu.click","predefined":"about"})"), ElementsAre(R"({"id":3,"ok":true,"result":null})"));
  // The payload keeps its key order, `b` before `a`, so it must pass through types that preserve
  // it. The event is written out although this test listened only to `menu:feedback`.
  EXPECT_THAT(take(R"({"id":4,"plugin":"event","op":"emit","args":{"event":"pip:init","payload":{"b":1,"a":2}}})"),
              ElementsAre(R"({"event":"pip:init","payload":{"b":1,"a":2}})", R"({"id":4,"ok":true,"result":null})"));
  // An unknown target is no error: the request succeeds and no event line appears.
  EXPECT_THAT(take(R"({"id":5,"plugin":"event","op":"emit_to","args":{"target":"nobody","event":"x"}})"),
              ElementsAre(R"({"id":5,"ok":true,"result":null})"));
  EXPECT_THAT(take(R"({"id":6,"plugin":"event","op":"unlisten","args":{"id":1}})"),
              ElementsAre(R"({"id":6,"ok":true,"result":null})"));
}

TEST_F(Protocol, SimActionRegistry) {
  app::headless::register_sim_action("test.echo", [](const json& req) -> app::headless::SimResult {
    // `req` is const, so indexing it requires the key to be present, as it is in the one request
    // sent to this action.
    return nlohmann::ordered_json{{"got", req["value"]}};
  });
  app::headless::SimReply later;
  app::headless::register_deferred_sim_action("test.later", [&](const json&, app::headless::SimReply reply) {
    later = std::move(reply);
  });
  EXPECT_THAT(take(R"({"id":1,"sim":"test.echo","value":[1]})"), ElementsAre(R"({"id":1,"ok":true,"result":{"got":[1]}})"));
  EXPECT_TRUE(take(R"({"id":2,"sim":"test.later"})").empty());
  EXPECT_FALSE(session_->wait_idle(std::chrono::milliseconds(1)));
  later(nlohmann::ordered_json{{"delivered_frames", 512}});
  // The first reply settles the request. A later one, even an error, writes nothing, so each id
  // has a single answer.
  later(util::err("a second reply is dropped"));
  EXPECT_TRUE(session_->wait_idle(std::chrono::milliseconds(1)));
  std::lock_guard g(m_);
  EXPECT_THAT(lines_, ElementsAre(R"({"id":2,"ok":true,"result":{"delivered_frames":512}})"));
}

TEST_F(Protocol, WindowSimActions) {
  EXPECT_THAT(take(R"({"id":1,"sim":"window.minimize","label":"main"})"), ElementsAre(R"({"id":1,"ok":true,"result":null})"));
  // `take` returns a list, and `at(0)` throws if nothing was answered, which fails the test
  // instead of reading past the end.
  auto state = json::parse(take(R"({"id":2,"sim":"window.state","label":"main"})").at(0))["result"];
  EXPECT_EQ(state["minimized"], true);
  EXPECT_EQ(state["focused"], false);
  EXPECT_EQ(take(R"({"id":3,"sim":"windows"})").at(0).find(R"("label":"main")") != std::string::npos, true);
  EXPECT_THAT(take(R"({"id":4,"sim":"window.close","label":"main"})"), ElementsAre(R"({"id":4,"ok":true,"result":null})"));
  // Asking for the state of a closed window is a normal question with `exists` false, whereas
  // closing it again is an error.
  EXPECT_THAT(take(R"({"id":5,"sim":"window.state","label":"main"})"), ElementsAre(R"({"id":5,"ok":true,"result":{"exists":false}})"));
  EXPECT_THAT(take(R"({"id":6,"sim":"window.close","label":"main"})"),
              ElementsAre(R"({"id":6,"ok":false,"error":"no window labelled `main`"})"));
  // With main closed, a Help item sends nothing.
  EXPECT_THAT(take(R"({"id":7,"sim":"menu.click","item":"help_changelog"})"), ElementsAre(R"({"id":7,"ok":true,"result":null})"));
}

// Waits, at most 30 s, until `done` holds; whether it did.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so one that already holds returns without sleeping.
  // The steady clock keeps the limit independent of changes to the system time.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Makes requests with ids from `from` up to but not including `to`, each ended by a line feed: 0
// and 3 give ids 0, 1 and 2.
std::string numbered_lines(int from, int to, std::size_t pad = 0) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += R"({"id":)" + std::to_string(i) + R"(,"sim":"test.yes","pad":")" + std::string(pad, 'x') + "\"}\n";
  }
  return text;
}

// Expects a single write to take the whole text. Callers may write before anyone reads, so the
// text has to fit in the pipe's buffer or the call would block; the largest here is 23 padded
// lines, under 8 kB.
void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST_F(Protocol, ReadingWaitsWhileWhatWasReadWaitsForTheMainThread) {
  struct Case {
    const char* name;
    // The first number bounds the waiting requests and the second their bytes. Each case sets the
    // other bound too high to matter, so just one of them can stop the reading.
    app::headless::ReadAhead bound;
    std::size_t pad;
    // The most requests that may wait for the main thread.
    std::size_t most;
  };
  // A line padded by 300 bytes is over 333 bytes long: three reach 1000 bytes.
  const Case cases[] = {{"requests", {5, 1 << 20}, 0, 5}, {"bytes", {100, 1000}, 300, 3}};
  constexpr int kLines = 23;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::string> answers;
    // A second session over the fixture's shell, made anew for each case with its own bound and
    // its own list of answers.
    app::headless::Session session(
        shell_,
        [&](std::string_view l) {
          std::lock_guard g(m);
          answers.emplace_back(l);
        },
        c.bound);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    write_all(fds[1], numbered_lines(0, kLines, c.pad));
    ::close(fds[1]);
    std::atomic<bool> served{false};
    std::thread input([&] {
      session.serve(fds[0]);
      served = true;
    });
    // The main thread is busy: it takes nothing until reading has stopped, and then takes all that waits.
    while (!served || session.waiting() > 0) {
      // Three things end the wait: the input is used up, reading has paused, or the bound was
      // overrun. The last is included so that a fault shows at once instead of after 30 seconds.
      const bool settled = eventually([&] { return served || session.reading_paused() || session.waiting() > c.most; });
      EXPECT_TRUE(settled);
      EXPECT_LE(session.waiting(), c.most);
      if (!settled || session.waiting() > c.most) break;
      if (!served) {
        // With input left, reading may stop only at the bound itself; pausing earlier would also
        // be wrong.
        EXPECT_EQ(session.waiting(), c.most);
      }
      backend_.run_pending();
    }
    // Comes before the join: if a check above left the loop early, the input thread may still be
    // paused, waiting for a main thread that will take nothing more.
    session.loop_ended();
    input.join();
    ::close(fds[0]);
    std::lock_guard g(m);
    // Pausing must lose no line: all 23 are answered, and the last answer belongs to id 22.
    ASSERT_EQ(answers.size(), std::size_t{kLines});
    EXPECT_EQ(answers.back(), R"({"id":)" + std::to_string(kLines - 1) + R"(,"ok":true,"result":true})");
  }
}

TEST_F(Protocol, AfterQuitLinesAreStillReadAndAnsweredUntilTheExit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Starts as true so that the false expected below can only come from `serve`, which returns it
  // when it was told to stop and did not reach the end of the input.
  std::atomic<bool> ended_input{true};
  std::thread input([&] { ended_input = session_->serve(fds[0]); });
  write_all(fds[1], numbered_lines(0, 3));
  // All three lines must be queued before the loop stops; otherwise some could be read afterwards
  // and the test would no longer cover lines left waiting.
  ASSERT_TRUE(eventually([&] { return session_->waiting() == 3; }));
  // Quit, with three lines read and not yet taken.
  backend_.stop();
  session_->loop_ended();
  write_all(fds[1], numbered_lines(3, 6));
  // The exit, with the input still open: what was sent is read first.
  session_->end_input(std::chrono::seconds(30));
  input.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(ended_input);
  const std::string exiting = R"(,"ok":false,"error":"orvane-headless is exiting before this request was answered"})";
  std::vector<std::string> expected;
  // Ids 0 to 2 are answered when the loop ends and 3 to 5 as they are read afterwards, and the
  // order of input holds across both.
  for (int i = 0; i < 6; ++i) expected.push_back(R"({"id":)" + std::to_string(i) + exiting);
  std::lock_guard g(m_);
  EXPECT_EQ(lines_, expected);
}

TEST(OutputSink, AFullNonBlockingOutputIsWaitedForAndEveryLineArrives) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // `pipe2` made both ends non-blocking. Clearing the flags on the read end lets the reader block
  // in `read`, while the write end still reports a full pipe.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::atomic<bool> closed{false};
  auto sink = app::headless::output_sink(fds[1], [&](util::Result<void>) { closed = true; });
  std::string received;
  std::thread reader([&] {
    // The reader pauses until the output is full, so the writer meets a full pipe.
    int queued = 0;
    // FIONREAD gives the number of bytes queued in the pipe, so this waits until it holds its full
    // capacity.
    EXPECT_TRUE(eventually([&] { return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= capacity; }));
    char buffer[65536];
    // `read` returns 0 only once the write end is closed and the pipe is empty, which is why the
    // main thread closes that end before joining.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    // One digit, `capacity` letters and the line feed added by the sink make each line two bytes
    // larger than the pipe. Even the first, sent into an empty pipe, cannot go out in one write.
    const std::string line = std::to_string(i) + std::string(static_cast<std::size_t>(capacity), 'x');
    sink(line);
    expected += line + "\n";
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_FALSE(closed);
  EXPECT_EQ(received.size(), expected.size());
  // Compared as a bool so that a mismatch does not print both strings, each longer than four full
  // pipes.
  EXPECT_TRUE(received == expected);
}

// Lines as the reader hands them on: "!" stands for a line refused as too long.
std::vector<std::string> cut(const std::vector<std::string_view>& pieces, std::size_t limit, std::size_t* most_held) {
  // Feeds the pieces in order, then finishes, which hands on a last line without a line feed.
  // `most_held` is only ever raised, so the caller must set it to zero first; it is sampled after
  // each piece.
  app::headless::LineReader reader(limit);
  std::vector<std::string> lines;
  const auto keep = [&](std::optional<std::string_view> line) {
    lines.emplace_back(line ? std::string(*line) : "!");
    return true;
  };
  for (auto piece : pieces) {
    EXPECT_TRUE(reader.feed(piece, keep));
    *most_held = std::max(*most_held, reader.held());
  }
  EXPECT_TRUE(reader.finish(keep));
  return lines;
}

TEST(LineReader, CutsLinesAndRefusesALongOneWithoutHoldingIt) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::vector<std::string> lines;
  };
  // Declared before the cases because they hold views into it.
  const std::string long_line(10'000, 'x');
  const Case cases[] = {
      {"whole lines", {"a\nbb\n"}, {"a", "bb"}},
      {"a line across pieces", {"ab", "c", "d\ne"}, {"abcd", "e"}},
      {"empty lines are lines", {"\n\na\n"}, {"", "", "a"}},
      {"the last line needs no line feed", {"a\nb"}, {"a", "b"}},
      {"exactly the bound", {"0123456789\n"}, {"0123456789"}},
      {"past the bound in one piece", {"0123456789A\nok\n"}, {"!", "ok"}},
      {"past the bound across pieces", {"01234", "56789", "A", "BCD", long_line, "\nok"}, {"!", "ok"}},
      {"past the bound at the end of input", {"ok\n", long_line}, {"ok", "!"}},
      {"NUL and CR stay in the line", {std::string_view("a\0b\r\n", 5)}, {std::string("a\0b\r", 4)}},
  };
  // With a limit of 10, ten bytes pass and the eleventh makes the line refused. A refused line
  // yields a single "!" however many pieces it spans, and reading resumes after its line feed. A
  // line feed at the very end adds no empty line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t most_held = 0;
    EXPECT_EQ(cut(c.pieces, 10, &most_held), c.lines);
    EXPECT_LE(most_held, 10u);
  }
}

TEST(LineReader, StopsWhenTheHandlerSaysSo) {
  app::headless::LineReader reader(10);
  std::vector<std::string> seen;
  // The handler returns true for "a" and false for "b", its second line. "b" has been delivered by
  // then, but "c" never is, and `feed` passes the false on.
  EXPECT_FALSE(reader.feed("a\nb\nc\n", [&](std::optional<std::string_view> line) {
    seen.emplace_back(*line);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
