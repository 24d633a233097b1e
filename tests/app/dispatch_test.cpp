/*
 * Sends hand-built invocations through command dispatch and checks what comes back through the
 * responder: whether a name is handled, how a body becomes arguments, and how results, errors and
 * exceptions each turn into an answer on the right thread. Some tests use the application's own
 * table, others build a CommandIndex over small rows of their own. Answers is the meeting point:
 * its responder writes into it, possibly from a worker, so it has to outlive every call still
 * running. The online tests also swap the process-wide endpoints and put them back afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/dispatch.hpp"
#include "app/shell_commands.hpp"
#include "fixture.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace asio = boost::asio;

// Collects every answer of one invocation, and the thread each came from.
struct Answers {
  // Guards both vectors, which grow together, so results[i] came from threads[i]. Tests read them
  // directly once the expected answers are in, which relies on no further answer arriving at that
  // moment.
  std::mutex m;
  std::condition_variable cv;
  std::vector<shell::CommandResult> results;
  std::vector<std::thread::id> threads;

  shell::Responder responder() {
    // The responder keeps a bare pointer to this object, so the object must neither move nor be
    // destroyed while an answer is outstanding.
    return [this](shell::CommandResult r) {
      std::lock_guard g(m);
      results.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard g(m);
    return results.size();
  }
  // Returns false if fewer than n answers arrive within five seconds. More than n also satisfies
  // it, so a test for "exactly once" has to check count() as well.
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return results.size() >= n; });
  }
};

shell::Invocation invocation(std::string name, shell::InvokeBody body, Answers& a) {
  return {std::move(name), std::move(body), apptest::started_shell().app(), "main", a.responder()};
}

const std::vector<shell::CommandRow>& test_rows() {
  // Static, so the rows outlive any index built over them, whether that index copies them or
  // refers to them.
  static const std::vector<shell::CommandRow> rows = {
      {"get_draft_audio", {{"draftId", shell::ArgType::String}},
       shell::MainBody([](const shell::Args& a, const shell::AppHandle&) -> shell::CommandResult {
         auto id = a.str("draftId");
         shell::Bytes out(id.begin(), id.end());
         // A zero byte and bytes that are not valid UTF-8 would show up any detour of the reply
         // through text.
         out.insert(out.end(), {0x00, 0xFF, 0x80});
         return shell::Reply{std::move(out)};
       })},
      {"set_mic_gain", {{"gain", shell::ArgType::F32}},
       shell::MainBody([](const shell::Args& a, const shell::AppHandle&) -> shell::CommandResult {
         return shell::Reply{ordered_json(a.f32("gain"))};
       })},
      {"fails_later", {{"text", shell::ArgType::String}},
       shell::RuntimeBody([](shell::Args a, shell::AppHandle) -> asio::awaitable<shell::CommandResult> {
         co_return util::err("Body said no: " + a.str("text"));
       })},
      {"throws_later", {},
       shell::RuntimeBody([](shell::Args, shell::AppHandle) -> asio::awaitable<shell::CommandResult> {
         throw std::runtime_error("boom");
         // Never reached, but the keyword makes this lambda a coroutine. Without it the exception
         // would leave the call itself instead of surfacing when the result is awaited.
         co_return shell::null_reply();
       })},
      {"throws_now", {},
       shell::MainBody([](const shell::Args&, const shell::AppHandle&) -> shell::CommandResult {
         throw std::runtime_error("bang");
       })},
  };
  return rows;
}

// Names match byte for byte: a different case, a trailing space or an empty name is unhandled. The
// invocation must then be left intact, with its responder still usable by the caller.
TEST(Dispatch, UnknownAndCaseDifferingNamesAreNotHandled) {
  for (auto name : {"no_such_command", "Has_beta_features", "HAS_BETA_FEATURES", "check_Online", "check_online ", ""}) {
    SCOPED_TRACE(name);
    Answers a;
    auto inv = invocation(name, json::object(), a);
    EXPECT_FALSE(app::dispatch_command(inv));
    EXPECT_TRUE(inv.respond) << "the responder stays with the shell";
    EXPECT_EQ(a.count(), 0u);
  }
}

TEST(Dispatch, ShellRefusesAnUnknownCommandByName) {
  Answers a;
  // Goes through the whole shell rather than the dispatcher alone: for a name nobody handles, the
  // shell itself answers with an error that quotes the name as sent.
  apptest::started_shell().invoke("main", "Check_online", json::object(), a.responder());
  ASSERT_EQ(a.count(), 1u);
  ASSERT_FALSE(a.results[0].ok());
  EXPECT_EQ(a.results[0].error(), "command `Check_online` not found");
}

// A command without arguments must not mind the shape of its body, be it null, a number or raw
// bytes that could never supply an argument.
TEST(Dispatch, HasBetaFeaturesAnswersTrueWhateverItIsSent) {
  const shell::InvokeBody bodies[] = {json::object(), json{{"x", 1}}, json(nullptr), json(3), shell::Bytes{1, 2, 3},
                                      shell::Bytes{}};
  for (auto& body : bodies) {
    Answers a;
    auto inv = invocation("has_beta_features", body, a);
    ASSERT_TRUE(app::dispatch_command(inv));
    ASSERT_EQ(a.count(), 1u) << "a main-thread command answers before the dispatcher returns";
    ASSERT_TRUE(a.results[0].ok());
    EXPECT_EQ(std::get<ordered_json>(*a.results[0]), ordered_json(true));
    EXPECT_EQ(a.threads[0], std::this_thread::get_id());
  }
}

TEST(Dispatch, ArgumentsAndResultsThroughTheDispatcher) {
  app::CommandIndex index(test_rows());
  struct Case {
    const char* name;
    const char* command;
    shell::InvokeBody body;
    // The cases spell out std::string for errors because a bare literal could convert to JSON just
    // as well as to a string.
    std::variant<std::monostate, shell::Bytes, ordered_json, std::string> expect;  // std::string: error
  } cases[] = {
      {"raw bytes result as they are", "get_draft_audio", json{{"draftId", "d1"}},
       shell::Bytes{'d', '1', 0x00, 0xFF, 0x80}},
      {"raw bytes where arguments are needed", "get_draft_audio", shell::Bytes{'d', '1'},
       std::string("command `get_draft_audio` refused argument `draftId`")},
      {"snake_case key", "get_draft_audio", json{{"draft_id", "d1"}},
       std::string("command `get_draft_audio` refused argument `draftId`")},
      {"integer for a float", "set_mic_gain", json{{"gain", 2}}, ordered_json(2.0)},
      {"string for a float", "set_mic_gain", json{{"gain", "2"}}, std::string("refused argument `gain`")},
      {"null for a required float", "set_mic_gain", json{{"gain", nullptr}}, std::string("refused argument `gain`")},
      {"a throwing body still answers", "throws_now", json::object(), std::string("command `throws_now` failed: bang")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    shell::Invocation inv{c.command, c.body, apptest::started_shell().app(), "main", a.responder()};
    ASSERT_TRUE(app::dispatch(index, inv));
    // The rows used here all have main-thread bodies, so the answer is already in and no wait is
    // needed.
    ASSERT_EQ(a.count(), 1u);
    auto& r = a.results[0];
    // Errors are matched as substrings, so a case may give just the part that matters, such as the
    // refused argument's name.
    if (auto* err = std::get_if<std::string>(&c.expect)) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(*err), std::string::npos) << r.error();
    } else if (auto* bytes = std::get_if<shell::Bytes>(&c.expect)) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(std::get<shell::Bytes>(*r), *bytes);
    } else {
      ASSERT_TRUE(r.ok());
      // JSON numbers compare by value, so this checks that the amount is 2, not that it is stored
      // as a float.
      EXPECT_EQ(std::get<ordered_json>(*r), std::get<ordered_json>(c.expect));
    }
  }
}

TEST(Dispatch, RuntimeCommandsAnswerOnceLaterFromAWorker) {
  app::CommandIndex index(test_rows());
  struct Case {
    const char* command;
    shell::InvokeBody body;
    const char* error;
  } cases[] = {
      {"fails_later", json{{"text", "x"}}, "Body said no: x"},
      {"fails_later", json::object(), "command `fails_later` refused argument `text`: missing required argument"},
      {"fails_later", shell::Bytes{7}, "command `fails_later` refused argument `text`"},
      {"throws_later", json::object(), "command `throws_later` failed: boom"},
  };
  constexpr int kCallsEach = 8;
  // Held by pointer because responders remember the address of their Answers, which must stay put
  // while the vector grows.
  std::vector<std::unique_ptr<Answers>> answers;
  for (int n = 0; n < kCallsEach; ++n) {
    for (auto& c : cases) {
      answers.push_back(std::make_unique<Answers>());
      shell::Invocation inv{c.command, c.body, apptest::started_shell().app(), "main", answers.back()->responder()};
      ASSERT_TRUE(app::dispatch(index, inv));
    }
  }
  for (std::size_t k = 0; k < answers.size(); ++k) {
    auto& a = *answers[k];
    ASSERT_TRUE(a.wait_for(1));
    // Answers were added in case order, round after round, so the remainder recovers the case:
    // with four cases, k = 9 is the third round's cases[1].
    auto& c = cases[k % std::size(cases)];
    EXPECT_FALSE(a.results[0].ok());
    EXPECT_NE(a.results[0].error().find(c.error), std::string::npos) << a.results[0].error();
    // This covers refused arguments too: for a runtime command even that error comes from another
    // thread, not from inside dispatch.
    EXPECT_NE(a.threads[0], std::this_thread::get_id());
  }
  // Drain the runtime once more so any stray second answer would have landed.
  std::promise<void> drained;
  asio::post(net::runtime(), [&] { drained.set_value(); });
  // The posted handler refers to the local promise, so the test must not leave this scope before
  // it has run.
  drained.get_future().wait();
  for (auto& a : answers) EXPECT_EQ(a->count(), 1u);
}

// A loopback listener on port 0 that accepts whatever connects.
struct Listener {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which address() then reads back. Nothing here calls
  // accept: the system completes handshakes for a listening socket by itself, which is enough for
  // a connect to succeed.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

std::string closed_port_address() {
  Listener l;
  // Read before closing, because a closed acceptor has no local endpoint to ask for. The port was
  // free a moment ago and now has no listener, so a connect to it is refused.
  auto address = l.address();
  l.acceptor.close();
  return address;
}

bool probe(const std::string& address) {
  // Blocks the test thread until the coroutine finishes on the runtime; get() would also rethrow
  // an exception that escaped the probe.
  return asio::co_spawn(net::runtime(), app::probe_online(address, app::ONLINE_PROBE_TIMEOUT), asio::use_future).get();
}

TEST(CheckOnline, TrueWhenTheProbeAddressAcceptsFalseOtherwise) {
  Listener open;
  EXPECT_TRUE(probe(open.address()));
  EXPECT_FALSE(probe(closed_port_address()));
  // None of these may count as online or throw: empty, no port, port zero, a port above 65535, a
  // host name, a port that is not a number, and digits followed by a letter.
  for (auto bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "localhost:443", "[::1]:x", "1.2.3.4:443x"})
    EXPECT_FALSE(probe(bad)) << bad;
}

TEST(CheckOnline, CommandUsesTheProbeSettingAndNeverRejects) {
  Listener open;
  const auto saved = net::endpoints();
  for (auto [address, online] : {std::pair{open.address(), true}, std::pair{closed_port_address(), false}}) {
    // Starts from the saved settings so that only the probe address differs. It has to be set
    // before the dispatch that is meant to use it.
    auto e = saved;
    e.probe_address = address;
    net::set_endpoints(e);
    Answers a;
    auto inv = invocation("check_online", json{{"ignored", 1}}, a);
    ASSERT_TRUE(app::dispatch_command(inv));
    ASSERT_TRUE(a.wait_for(1));
    // Being offline is an ordinary false result, not an error.
    ASSERT_TRUE(a.results[0].ok());
    EXPECT_EQ(std::get<ordered_json>(*a.results[0]), ordered_json(online)) << address;
  }
  net::set_endpoints(saved);
}

TEST(CheckOnline, GivesUpAfterTwoSecondsOnAListenerThatNeverAccepts) {
  // With a backlog of 0 the one connection nobody accepts fills the queue: the next connect's handshake
  // gets no answer, so only the probe's own limit ends it.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  asio::ip::tcp::socket filler(io);
  // Takes up the queue and has to stay open until the probe is over, or room could appear for the
  // next connection.
  filler.connect(full.local_endpoint());

  const auto saved = net::endpoints();
  auto e = saved;
  e.probe_address = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  net::set_endpoints(e);
  Answers a;
  auto inv = invocation("check_online", json::object(), a);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::dispatch_command(inv));
  ASSERT_TRUE(a.wait_for(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Put back ahead of the result checks, so that a failure among them cannot leave later tests
  // probing this address.
  net::set_endpoints(saved);
  ASSERT_TRUE(a.results[0].ok());
  EXPECT_EQ(std::get<ordered_json>(*a.results[0]), ordered_json(false));
  // The lower bound shows that the probe really waited instead of failing at once, with 100 ms of
  // slack below two seconds. The upper one stays under the five seconds wait_for allows.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4));
}

}  // namespace

// A press and a release written together: the release must find what the press claimed, whichever worker
// is free first.
TEST(Dispatch, CommandsOfAnOrderedGroupBeginInTheOrderInvoked) {
  struct Log {
    std::mutex m;
    std::vector<std::string> begun;
  };
  // Shared with the bodies, which append from worker threads, so the log lives as long as any of
  // them.
  auto log = std::make_shared<Log>();
  const auto body = [log](std::string name) {
    // The captures live in the stored closure, not in the coroutine's frame, so the body must
    // outlive each coroutine it starts.
    return shell::RuntimeBody([log, name](shell::Args, shell::AppHandle) -> asio::awaitable<shell::CommandResult> {
      {
        // The inner block releases the lock before the coroutine completes; only the moment of
        // beginning is recorded.
        std::lock_guard g(log->m);
        log->begun.push_back(name);
      }
      co_return shell::null_reply();
    });
  };
  // The shared last value, "keys", puts both rows in one ordered group.
  const std::vector<shell::CommandRow> rows = {{"press", {}, body("press"), "keys"},
                                               {"release", {}, body("release"), "keys"}};
  app::CommandIndex index(rows);
  constexpr int kPairs = 300;
  Answers answers;
  for (int n = 0; n < kPairs; ++n) {
    for (const char* name : {"press", "release"}) {
      shell::Invocation inv{name, json::object(), apptest::started_shell().app(), "main", answers.responder()};
      ASSERT_TRUE(app::dispatch(index, inv));
    }
  }
  // Waits for all 600 answers, after which every body has logged its name.
  ASSERT_TRUE(answers.wait_for(2 * kPairs));
  std::lock_guard g(log->m);
  for (int n = 0; n < kPairs; ++n) {
    // Pair n occupies places 2n and 2n + 1, so pair 3 must be at 6 and 7. One release overtaking
    // its press, or a later pair overtaking an earlier one halfway, breaks the pattern.
    EXPECT_EQ(log->begun[2 * n], "press") << n;
    EXPECT_EQ(log->begun[2 * n + 1], "release") << n;
  }
}
