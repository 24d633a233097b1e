// Web translation against the substitute translation endpoint over TLS.
#include "llm/translate.hpp"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "fixture.hpp"
#include "run_sync.hpp"

namespace {

using namespace llmtest;
using testing::ElementsAre;
using testsupport::run_sync;

// The endpoints are process-wide, so SetUp points them at this test's own peer before a call is
// made. The peer is a member and thus already running when SetUp asks for its URL. GoogleTest
// builds a new fixture for each test, so the list of requests starts empty.
class Translate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = net::endpoints();
    e.ca_file = test_ca().ca_file();
    e.translate_url = peer_.url("https");
    net::set_endpoints(e);
  }
  // The prefix keeps the two outcomes apart, so an error text cannot pass for a translation.
  std::string text(std::string t, std::string sl = "auto", std::string tl = "es") {
    auto r = run_sync(llm::translate_text(std::move(t), std::move(sl), std::move(tl)));
    return r ? "ok: " + *r : "error: " + r.error();
  }
  json requests() { return peer_.call({{"cmd", "requests"}})["requests"]; }

  PeerProcess peer_{"translate", &test_ca()};
};

// In the text a space becomes + and the hyphen %2D, while the hyphen in the target language stays
// as it is. The languages are escaped as well: a raw & would add a second q parameter, and a raw #
// would cut the query off.
TEST_F(Translate, TheQueryOnTheWire) {
  EXPECT_EQ(text("Héllo, world!", "auto", "zh-CN"), "ok: [zh-CN] Héllo, world!");
  EXPECT_EQ(text("a b-c", "en", "es"), "ok: [es] a b-c");
  EXPECT_EQ(text("100%", "en&q=x", "zh#"), "ok: [zh#] 100%");
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["target"], "/translate_a/single?client=gtx&sl=auto&tl=zh-CN&dt=t&q=H%C3%A9llo%2C+world%21");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "Mozilla/5.0");
  EXPECT_EQ(reqs[1]["target"], "/translate_a/single?client=gtx&sl=en&tl=es&dt=t&q=a+b%2Dc");
  EXPECT_EQ(reqs[2]["target"], "/translate_a/single?client=gtx&sl=en%26q%3Dx&tl=zh%23&dt=t&q=100%25");
}

TEST_F(Translate, RepliesAndBlankTexts) {
  // In the reply each segment is translation first, source second; TranslateSegment has them the
  // other way round. The plain text is the translations joined as they stand, so the space in
  // "Hola " separates the words.
  peer_.call({{"cmd", "translate"},
              {"reply", json::parse(R"([[["Hola ","Hello ",null],["mundo","world",null]],null,"en"])")}});
  EXPECT_EQ(text("Hello world"), "ok: Hola mundo");
  auto segments = run_sync(llm::translate_text_segments("Hello world", "auto", "es"));
  ASSERT_TRUE(segments.ok()) << segments.error();
  EXPECT_THAT(*segments,
              ElementsAre(llm::TranslateSegment{"Hello ", "Hola "}, llm::TranslateSegment{"world", "mundo"}));

  // Valid JSON of another shape is not an error; it gives an empty result.
  peer_.call({{"cmd", "translate"}, {"reply", {{"unexpected", true}}}});
  EXPECT_EQ(text("Hello"), "ok: ");
  EXPECT_TRUE(run_sync(llm::translate_text_segments("Hello", "auto", "es"))->empty());

  // The count is taken first to prove that blank texts are answered without a request. U+3000
  // counts as blank here too.
  const auto sent = requests().size();
  EXPECT_EQ(text("   "), "ok: ");
  EXPECT_EQ(text(" \n\u3000"), "ok: ");
  EXPECT_TRUE(run_sync(llm::translate_text_segments("", "auto", "es"))->empty());
  EXPECT_EQ(requests().size(), sent);
}

TEST_F(Translate, Failures) {
  const std::string kNotJson =
      "Failed to parse Google Translate response: parse error at line 1, column 1: syntax error while parsing value - "
      "invalid literal; last read: '<'";
  // With an error status the body is quoted as it came and not parsed as JSON.
  peer_.call({{"cmd", "route"},
              {"path", "/translate_a/single"},
              {"status", 429},
              {"body", "Too Many Requests"},
              {"content_type", "text/plain"}});
  EXPECT_EQ(text("x"), "error: Google Translate error 429: Too Many Requests");
  peer_.call({{"cmd", "route"}, {"path", "/translate_a/single"}, {"body", "<html>"}, {"content_type", "text/html"}});
  EXPECT_EQ(text("x"), "error: " + kNotJson);
  auto segments = run_sync(llm::translate_text_segments("x", "auto", "es"));
  ASSERT_FALSE(segments.ok());
  EXPECT_EQ(segments.error(), kNotJson);

  auto e = net::endpoints();
  // Nothing listens on this port, so the failure comes from the connect step, before TLS. Only the
  // start of the message is compared.
  e.translate_url = "https://127.0.0.1:" + std::to_string(refusing_port());
  net::set_endpoints(e);
  EXPECT_THAT(text("x"), testing::StartsWith("error: Google Translate request failed: connect to 127.0.0.1:"));
}

TEST_F(Translate, APeerThatNeverAnswersFailsAfterFiveSeconds) {
  peer_.call({{"cmd", "route"}, {"path", "/translate_a/single"}, {"hang", true}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text("x"), "error: Google Translate request failed: read response head: timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that the time-out ended the call and not some earlier failure; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(Translate, OneSharedClientKeepsAtMostTwoIdleConnections) {
  // Five calls at once each need a connection of their own; afterwards two stay open for reuse.
  peer_.call({{"cmd", "translate"}, {"delay_ms", 300}});
  auto call = []() -> boost::asio::awaitable<std::string> {
    auto r = co_await llm::translate_text("hi", "en", "es");
    co_return r ? *r : r.error();
  };
  auto batch = [&](int n) {
    // All calls are started before the first get(), which blocks; waiting inside the first loop
    // would run them one by one over a single connection.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < n; ++i) calls.push_back(boost::asio::co_spawn(net::runtime(), call(), boost::asio::use_future));
    for (auto& c : calls) EXPECT_EQ(c.get(), "[es] hi");
  };
  batch(5);
  std::set<int> first;
  for (const auto& r : requests()) first.insert(r["connection"].get<int>());
  EXPECT_EQ(first.size(), 5u);
  batch(3);
  int reused = 0;
  const auto all = requests();
  // Index 5 skips the first batch. Of the three later calls, two find the idle connections and the
  // third has to open a new one.
  for (std::size_t i = 5; i < all.size(); ++i) reused += first.count(all[i]["connection"].get<int>()) ? 1 : 0;
  EXPECT_EQ(reused, 2);
  // The limit on idle connections holds across calls only because they share this one object.
  EXPECT_EQ(&llm::translate_client::CLIENT(), &llm::translate_client::CLIENT());
}

}  // namespace
