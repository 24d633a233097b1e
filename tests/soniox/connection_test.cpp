/*
 * Drives the token request, the WebSocket connect with its retries, and the two run together as a
 * pair, against two helper processes: one answers HTTPS token requests, the other takes TLS
 * WebSocket connections. A test scripts a peer with a JSON command, runs a coroutine to its end,
 * then checks the result, the peer's own record of what arrived, or the lines written to stderr.
 * The peers live as long as the suite, so their routes and records carry over between tests. The
 * tests at the end need no peer: they check how language codes are cut and the exact text of the
 * start message.
 */
#include "soniox/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <thread>

#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "run_sync.hpp"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::PeerProcess;
using testsupport::run_sync;

// Shares one certificate authority and two peers among its tests through static members. What a
// test leaves behind in a peer or in a global setting is what the next test finds, except for the
// two things SetUp puts back.
class SpeechConnection : public testing::Test {
 protected:
  // The authority comes first because both peers are given a pointer to it. The current endpoints
  // are copied, changed in ca_file alone and set again, so the other fields keep their values
  // while the client gets the authority it needs to verify the peers' certificates.
  static void SetUpTestSuite() {
    ca_ = std::make_unique<testsupport::TestCa>();
    maker_ = std::make_unique<PeerProcess>("maker", ca_.get());
    speech_ = std::make_unique<PeerProcess>("speech", ca_.get());
    auto e = net::endpoints();
    e.ca_file = ca_->ca_file();
    net::set_endpoints(e);
  }
  // Reverse order of creation: the peers were built with a raw pointer to the authority, so it has
  // to outlive them.
  static void TearDownTestSuite() {
    speech_.reset();
    maker_.reset();
    ca_.reset();
  }
  // Restores the retry base wait and an accepting speech peer. The maker's route is not reset, so
  // a test that expects a particular token reply must register its own route first.
  void SetUp() override {
    soniox::set_connect_retry_base_wait(std::chrono::milliseconds(500));
    speech_->call({{"cmd", "accept"}, {"mode", "ok"}});
  }

  // Number of requests the maker has recorded since it started. Equal readings before and after a
  // step show that the step sent it nothing.
  static std::size_t maker_requests() { return maker_->call({{"cmd", "requests"}})["requests"].size(); }
  static std::string speech_url() { return speech_->url("wss", "/transcribe-websocket"); }

  static std::unique_ptr<testsupport::TestCa> ca_;
  static std::unique_ptr<PeerProcess> maker_;
  static std::unique_ptr<PeerProcess> speech_;
};
std::unique_ptr<testsupport::TestCa> SpeechConnection::ca_;
std::unique_ptr<PeerProcess> SpeechConnection::maker_;
std::unique_ptr<PeerProcess> SpeechConnection::speech_;

TEST_F(SpeechConnection, WithoutServiceBaseTheUserKeyIsTheSpeechKeyAndNothingIsSent) {
  const auto before = maker_requests();
  // With nullopt as base the key comes back unchanged. The empty key is passed through as well and
  // is no error. An empty base string is a different matter: it counts as a given base and fails,
  // as a later test shows.
  for (std::string key : {"own-key", ""}) {
    auto r = run_sync(soniox::fetch_soniox_token(key, std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, key);
  }
  EXPECT_EQ(maker_requests(), before);
}

TEST_F(SpeechConnection, KeyRequestIsABodilessPostWithTheBearerToTheBaseTextAsGiven) {
  // The path is joined to the base as plain text: "…/" followed by "/v1/soniox/token" gives a
  // target with two slashes. The route has to be registered in that form, or the request would not
  // match it.
  maker_->call({{"cmd", "route"}, {"path", "//v1/soniox/token"}, {"body", {{"token", "k-slash"}}}});
  auto r = run_sync(soniox::fetch_soniox_token("access-1", maker_->url("https", "/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "k-slash");
  const auto last = maker_->call({{"cmd", "requests"}})["requests"].back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["target"], "//v1/soniox/token");
  EXPECT_EQ(last["headers"]["authorization"], "Bearer access-1");
  EXPECT_EQ(last["body"], "");
}

TEST_F(SpeechConnection, KeyReplies) {
  struct Case {
    const char* name;
    int status;
    // A JSON string goes out as bare text, as the 401 case shows by its message without quotes.
    // That is also how a reply can carry "token" twice, since a json object holds a name once.
    json body;
    bool ok;
    std::string expected;  // the key, or the start of the message
  };
  // A 200 reply counts as a success when it holds a single string named token; further members do
  // no harm. Error statuses put the body behind the status, so an empty body leaves the text
  // ending in a space. 429 is the exception: its fixed message ignores the body.
  const Case cases[] = {
      {"200 with extra members", 200, {{"token", "tmp-key"}, {"expires_in", 60}}, true, "tmp-key"},
      {"200 without token", 200, {{"key", "x"}}, false, "Failed to parse Soniox token response: "},
      {"200 with a number as token", 200, {{"token", 5}}, false, "Failed to parse Soniox token response: "},
      {"200 with a token twice", 200, R"({"token":"a","token":"b"})", false, "Failed to parse Soniox token response: "},
      {"401 with body", 401, "session expired", false, "Soniox token error 401: session expired"},
      {"429 whatever the body", 429, "slow down", false, "STT quota exceeded. Please try again later."},
      {"500 without body", 500, "", false, "Soniox token error 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"status", c.status}, {"body", c.body}});
    auto r = run_sync(soniox::fetch_soniox_token("access", maker_->url("https")));
    ASSERT_EQ(r.ok(), c.ok);
    // Messages for error statuses are fully known here and compared whole. A 200 reply that cannot
    // be parsed ends in the parser's own detail, so just its beginning is compared.
    if (c.ok)
      EXPECT_EQ(*r, c.expected);
    else if (c.status >= 300)
      EXPECT_EQ(r.error(), c.expected);
    else
      EXPECT_THAT(r.error(), StartsWith(c.expected));
  }
}

TEST_F(SpeechConnection, UnusableServiceBaseFailsWithTheClientsDescription) {
  const auto before = maker_requests();
  // An empty text, a text without a scheme and a scheme that is not HTTP: each must fail before
  // anything reaches the maker, which the request count confirms.
  for (std::string base : {"", "not a url", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(base);
    auto r = run_sync(soniox::fetch_soniox_token("user-key", base));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to fetch Soniox token: "));
    // The description may quote the base but must not carry the bearer key along.
    EXPECT_THAT(r.error(), Not(HasSubstr("user-key")));
  }
  EXPECT_EQ(maker_requests(), before);
}

TEST_F(SpeechConnection, AKeyRequestThatNeverAnswersEndsThePairOnceItsBoundHasPassed) {
  maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"hang", true}});
  // Shortens a global bound to 300 ms so that the hanging route runs into it quickly.
  soniox::set_key_request_timeout(std::chrono::milliseconds(300));
  using Pair = util::Result<std::pair<std::string, net::WsConnection>>;
  // co_spawn hands over a default-constructed value along with an exception, so its result type
  // needs a default constructor. The optional supplies one whatever Result itself offers.
  auto wrapped = [](auto op) -> boost::asio::awaitable<std::optional<Pair>> { co_return co_await std::move(op); };
  auto answer = boost::asio::co_spawn(
      net::runtime(), wrapped(soniox::fetch_token_and_connect("access", maker_->url("https"), speech_url(), 3)),
      boost::asio::use_future);
  // Waiting on the future with a limit turns a pair that never ends into a failed test instead of
  // a stuck one. Ten seconds is far above the 300 ms bound, so a slow machine does not trip it.
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The timeout and the route are put right before the first assertion: a failing ASSERT returns
  // from the test at once and would leave later tests with a 300 ms bound and a route that hangs.
  soniox::set_key_request_timeout(std::chrono::seconds(30));
  maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"body", {{"token", "speech-key-1"}}}});
  ASSERT_TRUE(answered);
  const auto r = *answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to fetch Soniox token: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
}

// A port nobody listens on: bound, then released.
int refusing_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is then read back from the bound socket. The
  // acceptor closes on return, after the number has been copied out.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Three attempts have two waits between them, 100 + 200 = 300 ms, and none after the last. Elapsed
// time has just a lower bound here, because load on the machine can only lengthen it.
TEST_F(SpeechConnection, ConnectGivesUpAfterTheLastAttemptWithDoublingWaits) {
  soniox::set_connect_retry_base_wait(std::chrono::milliseconds(100));
  const std::string url = "wss://127.0.0.1:" + std::to_string(refusing_port()) + "/transcribe-websocket";
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_sync(soniox::connect_with_retry(url, 3));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("WebSocket connection failed after 3 attempts: connect to 127.0.0.1:"));
  EXPECT_THAT(r.error(), HasSubstr("refused"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));  // 100 ms, then 200 ms
  std::vector<std::string> lines;
  // Collects the text up to each newline; a last piece without a newline would not be counted as a
  // line.
  for (std::size_t pos = 0, nl; (nl = err.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(err.substr(pos, nl - pos));
  // Three failures but two lines: the last failure is reported through the result and not on
  // stderr.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_THAT(lines[0], StartsWith("[Orvane] WS connect attempt 1/3 failed: connect to 127.0.0.1:"));
  EXPECT_THAT(lines[1], StartsWith("[Orvane] WS connect attempt 2/3 failed: "));
}

TEST_F(SpeechConnection, ConnectSucceedsOverTlsAfterDroppedAttempts) {
  soniox::set_connect_retry_base_wait(std::chrono::milliseconds(10));
  // Two dropped connections use up two of the three attempts, so success depends on the last one.
  // The drop comes after the TCP connect, which is why the logged failure names the TLS handshake.
  speech_->call({{"cmd", "accept"}, {"mode", "drop"}, {"count", 2}});
  testing::internal::CaptureStderr();
  auto r = run_sync(soniox::connect_with_retry(speech_url(), 3));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(err, HasSubstr("[Orvane] WS connect attempt 2/3 failed: TLS handshake with 127.0.0.1: "));
  EXPECT_THAT(err, Not(HasSubstr("3/3")));

  auto& conn = *r;
  // Sending a frame shows that the returned connection really works, beyond the result being ok.
  ASSERT_TRUE(run_sync(conn.sender.send_text(R"({"api_key":"k"})")).ok());
  // The peer records the frame in its own process, possibly after send_text has completed, so its
  // record is polled. The newest connection is the last entry, and it may exist before it has any
  // frame.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const auto c = speech_->call({{"cmd", "record"}})["connections"];
    return !c.empty() && !c.back()["frames"].empty();
  }));
  EXPECT_EQ(speech_->call({{"cmd", "record"}})["connections"].back()["frames"][0]["text"], R"({"api_key":"k"})");
}

TEST_F(SpeechConnection, KeyFailureEndsThePairAtOnceWhileTheConnectHangs) {
  // The 100 ms delay lets the connect get under way and hang before the key request fails.
  maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"status", 401}, {"body", "expired"}, {"delay_ms", 100}});
  speech_->call({{"cmd", "accept"}, {"mode", "hang"}});
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_sync(soniox::fetch_token_and_connect("access", maker_->url("https"), speech_url(), 3));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Keeps the capture open a little longer, so that a line written by the cancelled connect just
  // after the pair ended would still be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Soniox token error 401: expired");
  // The connect would hang on by itself, so finishing within 3 seconds shows that the pair did not
  // wait for it.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(err, "");  // the abandoned connect reports nothing
}

TEST_F(SpeechConnection, KeyFailureDropsAConnectionAlreadyMade) {
  // The key's failure comes late enough for the connect to be made first, even on a busy machine.
  maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"status", 500}, {"body", "down"}, {"delay_ms", 2000}});
  // The peer still holds the connections of earlier tests, so the check below is made against this
  // count.
  const auto before = speech_->call({{"cmd", "record"}})["connections"].size();
  auto r = run_sync(soniox::fetch_token_and_connect("access", maker_->url("https"), speech_url(), 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Soniox token error 500: down");
  // The peer may see the close later than the caller sees the result, hence the polling. Exactly
  // one new connection also shows that the finished connect was not started again.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const auto c = speech_->call({{"cmd", "record"}})["connections"];
    return c.size() == before + 1 && c.back()["closed"].get<bool>();
  })) << speech_->call({{"cmd", "record"}})["connections"].dump() << " after " << before;
}

// The failure that ends the pair cancels the other operation while it may be finishing by itself. Pairs
// run side by side, with the key request failing at moments swept across the connect's own time, so that
// some failures land right as the connect completes: the cancellation must never reach an operation that
// has already ended.
TEST_F(SpeechConnection, AFailureLandingAsTheOtherOperationEndsIsSafe) {
  constexpr int kSideBySide = 6;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Stops after 1000 rounds or 5 seconds, whichever comes first, so a slow machine runs fewer
  // rounds and not a longer test.
  for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < until; ++round) {
    // The delay sweeps 0 to 40 ms: round 40 waits 40 ms and round 41 starts again at 0.
    maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"status", 401}, {"body", "expired"},
                  {"delay_ms", round % 41}});
    std::vector<std::future<std::optional<util::Result<std::pair<std::string, net::WsConnection>>>>> pairs;
    for (int i = 0; i < kSideBySide; ++i) {
      // Base and url are by-value parameters, which the coroutine frame keeps as its own copies.
      // Captures would live in the lambda object, a temporary that is gone before the coroutine
      // finishes.
      pairs.push_back(boost::asio::co_spawn(
          net::runtime(),
          [](std::string base, std::string url)
              -> boost::asio::awaitable<std::optional<util::Result<std::pair<std::string, net::WsConnection>>>> {
            co_return co_await soniox::fetch_token_and_connect("access", base, url, 1);
          }(maker_->url("https"), speech_url()),
          boost::asio::use_future));
    }
    // The key's error must come out of each pair, even when the connection was completed first.
    // get() would also rethrow an exception that escaped the coroutine.
    for (auto& p : pairs) {
      auto r = *p.get();
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error(), "Soniox token error 401: expired");
    }
  }
}

// Mirror image of the key failure: the token never arrives, and the connect error alone has to end
// the pair. One attempt means there is no retry wait, and the 503 shows that the failure came from
// the WebSocket handshake, after TLS had succeeded.
TEST_F(SpeechConnection, ConnectFailureEndsThePairWhileTheKeyRequestHangs) {
  maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"hang", true}});
  speech_->call({{"cmd", "accept"}, {"mode", "reject"}});
  auto r = run_sync(soniox::fetch_token_and_connect("access", maker_->url("https"), speech_url(), 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "WebSocket connection failed after 1 attempts: WebSocket handshake with 127.0.0.1:" +
                std::to_string(speech_->port()) + ": declined with HTTP status 503");
}

TEST_F(SpeechConnection, KeyAndConnectTogetherGiveBoth) {
  maker_->call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"body", {{"token", "pair-key"}}}});
  auto r = run_sync(soniox::fetch_token_and_connect("access", maker_->url("https"), speech_url(), 3));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->first, "pair-key");
  // The connection must stay usable after the pair has returned, so a frame is sent on it.
  EXPECT_TRUE(run_sync(r->second.sender.send_text("{}")).ok());
}

// "en-US" gives the hint "en", and a code without a dash is taken whole. An empty code and "multi"
// name no single language and give no hints. translation_target_code makes the same cut but
// returns a plain string.
TEST(SpeechLangToHints, TakesThePartBeforeTheFirstDash) {
  using V = std::vector<std::string>;
  EXPECT_EQ(soniox::speech_lang_to_hints(""), V{});
  EXPECT_EQ(soniox::speech_lang_to_hints("multi"), V{});
  EXPECT_EQ(soniox::speech_lang_to_hints("en-US"), V{"en"});
  EXPECT_EQ(soniox::speech_lang_to_hints("zh"), V{"zh"});
  EXPECT_EQ(soniox::translation_target_code("zh-CN"), "zh");
  EXPECT_EQ(soniox::translation_target_code("en"), "en");
}

TEST(BuildSonioxConfig, StartMessageText) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The text lists members in byte order of their names, so optional ones have fixed places:
  // speaker diarization and language hints fall between plain and tail, translation after tail.
  // The context member belongs inside plain, after audio_format, so cases with a context spell
  // that part out.
  const std::string plain =
      R"("api_key":"K","audio_format":"pcm_s16le",)"
      R"("enable_endpoint_detection":true,"enable_language_identification":true,)";
  const std::string tail = R"("max_endpoint_delay_ms":1200,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000)";
  struct Case {
    const char* name;
    std::vector<std::string> hints;
    std::optional<std::string> target;
    std::vector<std::string> terms;
    Pairs pairs;
    std::optional<std::string> general;
    bool diarization;
    std::string expected;
  };
  // In the target and general columns {} means nullopt, which is not the same as an empty string:
  // target "" still adds a translation member. General context is JSON text and is used if it
  // parses to an array with elements; otherwise it is dropped without an error.
  const Case cases[] = {
      {"plain: the eight members", {}, {}, {}, {}, {}, false, "{" + plain + tail + "}"},
      {"hints", {"en"}, {}, {}, {}, {}, false,
       "{" + plain + R"("language_hints":["en"],"language_hints_strict":true,)" + tail + "}"},
      {"target", {}, "zh", {}, {}, {}, false,
       "{" + plain + tail + R"(,"translation":{"target_language":"zh","type":"one_way"}})"},
      {"empty target still translates", {}, "", {}, {}, {}, false,
       "{" + plain + tail + R"(,"translation":{"target_language":"","type":"one_way"}})"},
      {"diarization", {}, {}, {}, {}, {}, true,
       "{" + plain + R"("enable_speaker_diarization":true,)" + tail + "}"},
      {"term pairs without target are left out", {}, {}, {}, Pairs{{"a", "b"}}, {}, false, "{" + plain + tail + "}"},
      {"context in byte order", {}, "es", {"Kubernetes"}, Pairs{{"cat", "gato"}}, R"( [1, {"b":2,"a":1}] )", false,
       R"({"api_key":"K","audio_format":"pcm_s16le","context":{"general":[1,{"a":1,"b":2}],"terms":["Kubernetes"],)"
       R"("translation_terms":[{"source":"cat","target":"gato"}]},)"
       R"("enable_endpoint_detection":true,"enable_language_identification":true,)" +
           tail + R"(,"translation":{"target_language":"es","type":"one_way"}})"},
      {"general context that is no array", {}, {}, {}, {}, "{}", false, "{" + plain + tail + "}"},
      {"general context that is empty", {}, {}, {}, {}, "[]", false, "{" + plain + tail + "}"},
      {"general context that is no JSON", {}, {}, {}, {}, "[1,", false, "{" + plain + tail + "}"},
      {"general context alone", {}, {}, {}, {}, "[1,2]", false,
       R"({"api_key":"K","audio_format":"pcm_s16le","context":{"general":[1,2]},)"
       R"("enable_endpoint_detection":true,"enable_language_identification":true,)" +
           tail + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the serialized text, so a change in member order or number format fails as well as
    // a wrong value.
    EXPECT_EQ(soniox::build_soniox_config("K", c.hints, c.target, c.terms, c.pairs, c.general, c.diarization).dump(),
              c.expected);
  }
}

}  // namespace
