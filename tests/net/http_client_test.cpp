/*
 * Drives the HTTP client over real loopback connections to peer processes, mostly under TLS with a
 * certificate authority made for the tests. The fixture starts one authority and one peer for the
 * whole suite and, before each test, makes the process-wide endpoints trust that authority. A test
 * then tells the peer over its command channel how to answer a path, sends a request and compares
 * the status, body or error text. Since that peer and its request record are shared, the tests
 * that set up routes use paths of their own and look at the newest request. The last tests start
 * separate peers, to vary the certificate or do without one.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "run_sync.hpp"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::PeerProcess;
using testsupport::run_sync;

// Starts from the current endpoints and replaces just the CA file, so the other settings survive.
// The change holds for the whole process until the next call.
void trust(const testsupport::TestCa& ca) {
  auto e = net::endpoints();
  e.ca_file = ca.ca_file();
  net::set_endpoints(e);
}

class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<testsupport::TestCa>();
    maker_ = std::make_unique<PeerProcess>("maker", ca_.get());
  }
  static void TearDownTestSuite() {
    // The peer goes first, because it was given a plain pointer to the authority.
    maker_.reset();
    ca_.reset();
  }
  // Repeated before each test because other tests in the process may have set a different CA file.
  void SetUp() override { trust(*ca_); }

  static util::Result<net::HttpResponse> post(const net::HttpClient& client, const std::string& path) {
    return run_sync(client.send({"POST", maker_->url("https", path), {{"X-Test", "1"}}, "{}"}));
  }

  // Static, so that one process and one authority serve the suite instead of being started again
  // for each test.
  static std::unique_ptr<testsupport::TestCa> ca_;
  static std::unique_ptr<PeerProcess> maker_;
};
std::unique_ptr<testsupport::TestCa> HttpClientTest::ca_;
std::unique_ptr<PeerProcess> HttpClientTest::maker_;

TEST_F(HttpClientTest, StreamsTheBodyFrameByFrame) {
  const std::vector<std::string> events{"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  // The pause between events keeps them from reaching the client in one read.
  maker_->call({{"cmd", "route"}, {"path", "/sse"}, {"events", events}, {"event_delay_ms", 40}});
  net::HttpClient client;
  auto r = post(client, "/sse");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status(), 200u);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  std::vector<std::string> frames;
  for (;;) {
    // Two layers: the outer result tells whether reading failed, and the optional inside it is
    // empty once the body has ended. Hence the double dereference below.
    auto f = run_sync(r->next_frame());
    ASSERT_TRUE(f.ok()) << f.error();
    if (!*f) break;
    frames.push_back(**f);
  }
  EXPECT_EQ(frames, events);  // paced events arrive as separate frames
}

TEST_F(HttpClientTest, ReadsLengthDelimitedBodiesAndTheRequestAsSent) {
  maker_->call({{"cmd", "route"}, {"path", "/plain"}, {"status", 418}, {"body", "short and stout"}});
  net::HttpClient client;
  auto r = post(client, "/plain");
  // An error status is still a successful send; send() fails when no response could be had, not
  // because of what the response says.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status(), 418u);
  EXPECT_EQ(run_sync(r->text()).value(), "short and stout");
  const auto req = maker_->call({{"cmd", "requests"}})["requests"].back();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["target"], "/plain");
  EXPECT_EQ(req["headers"]["x-test"], "1");
  EXPECT_EQ(req["body"], "{}");
}

// Interim responses (1xx) that come unasked before the final one are passed over, whatever the body's kind;
// the connection then serves the next request.
TEST_F(HttpClientTest, InterimResponsesBeforeTheFinalOneArePassedOver) {
  struct Case {
    const char* name;
    json route;
  } cases[] = {
      {"100 then a body of known length", {{"interim", {100}}, {"status", 201}, {"body", "made"}}},
      {"three then a body of known length", {{"interim", {100, 102, 103}}, {"status", 201}, {"body", "made"}}},
      {"100 then an event stream", {{"interim", {100}}, {"status", 201}, {"events", {"ma", "de"}}}},
  };
  const net::HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json route = c.route;
    route["cmd"] = "route";
    route["path"] = "/interim";
    maker_->call(route);
    // The second round uses the same client, so bytes left over from the first answer would spoil
    // it.
    for (int i = 0; i < 2; ++i) {
      auto r = post(client, "/interim");
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status(), 201u);
      EXPECT_EQ(run_sync(r->text()).value(), "made");
    }
  }
}

TEST_F(HttpClientTest, KeepsAtMostTheIdleConnectionsAllowed) {
  maker_->call({{"cmd", "route"}, {"path", "/pool"}, {"body", "ok"}});
  auto connections_used = [&](const net::HttpClient& client) {
    std::set<int> ids;
    for (int i = 0; i < 3; ++i) {
      auto r = post(client, "/pool");
      EXPECT_TRUE(r.ok());
      // The body is read to its end before the next request. Until then the connection is still
      // busy and could not be used again.
      EXPECT_EQ(run_sync(r->text()).value(), "ok");
      ids.insert(maker_->call({{"cmd", "requests"}})["requests"].back()["connection"].get<int>());
    }
    return ids.size();
  };
  // The requests run one after another, so with idle connections allowed the first is reused for
  // all three. With none allowed each request needs a new one, which gives 3.
  EXPECT_EQ(connections_used(net::HttpClient({.timeout = {}, .max_idle_per_host = 2})), 1u);
  EXPECT_EQ(connections_used(net::HttpClient({.timeout = {}, .max_idle_per_host = 0})), 3u);
}

TEST_F(HttpClientTest, TimeOutBoundsTheWholeRequest) {
  // Both delays are far beyond the client's limit and the 12 seconds checked at the end, so the
  // test cannot pass by waiting for the late answer.
  maker_->call({{"cmd", "route"}, {"path", "/slow-head"}, {"body", "late"}, {"delay_ms", 15000}});
  maker_->call({{"cmd", "route"}, {"path", "/slow-body"}, {"events", {"a", "b"}}, {"event_delay_ms", 15000}});
  // Long enough for a TLS handshake in a sanitizer build on a loaded machine.
  net::HttpClient client({.timeout = std::chrono::milliseconds(2500)});
  const auto start = std::chrono::steady_clock::now();
  auto head = post(client, "/slow-head");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error(), "read response head: timed out");

  auto body = post(client, "/slow-body");
  ASSERT_TRUE(body.ok()) << body.error();
  // The first event arrives in time. The failure after it shows that the limit goes on running
  // after send() has returned and covers reading the body.
  EXPECT_EQ(run_sync(body->next_frame()).value(), "a");
  auto rest = run_sync(body->next_frame());
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error(), "read response body: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(12000));
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so a connection to that
// number is refused.
int refusing_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(HttpClientTest, FailuresNameTheStep) {
  const std::string port = std::to_string(refusing_port());
  struct Case {
    std::string url;
    std::string expected_start;
  };
  const Case cases[] = {
      {"", "invalid URL \"\": "},
      {"/v1/soniox/token", "invalid URL \"/v1/soniox/token\": "},
      {"ftp://127.0.0.1/x", "unsupported URL scheme \"ftp\""},
      // Long input comes back short, once.
      {"/" + std::string(100'000, 'a'), "invalid URL \"/" + std::string(31, 'a') + "… (100001 bytes)\": "},
      {"http:///" + std::string(100, 'b'),
       "invalid URL \"http:///" + std::string(24, 'b') + "… (108 bytes)\": no host"},
      {std::string(100, 'f') + "://h/", "unsupported URL scheme \"" + std::string(32, 'f') + "… (100 bytes)\""},
      {"https://127.0.0.1:" + port + "/x", "connect to 127.0.0.1:" + port + ": Connection refused"},
  };
  net::HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 64));
    auto r = run_sync(client.send({"GET", c.url, {}, {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.expected_start));
    // Catches a long URL that is quoted a second time further on in the message.
    EXPECT_LT(r.error().size(), 200u);
  }
}

TEST_F(HttpClientTest, RefusesAPeerWhoseCertificateTheCaDidNotSign) {
  testsupport::TestCa other;
  PeerProcess stranger("maker", &other);
  net::HttpClient client;
  auto r = run_sync(client.send({"POST", stranger.url("https", "/v1/soniox/token"), {}, {}}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("TLS handshake with 127.0.0.1: certificate verify failed"));
  // The peer saw no request at all: the handshake failed before any of it was sent.
  EXPECT_TRUE(stranger.call({{"cmd", "requests"}})["requests"].empty());
}

// The authority is trusted and the peer is the same in both calls; what differs is the host in the
// URL. The certificate names localhost alone, so reaching the peer by its address must fail.
TEST(HttpClientNames, ChecksTheHostNameAgainstTheCertificate) {
  testsupport::TestCa by_name("DNS:localhost");
  PeerProcess peer("maker", &by_name);
  // This test has no fixture, so it must set the trusted authority itself.
  trust(by_name);
  net::HttpClient client;
  auto by_address = run_sync(client.send({"POST", peer.url("https", "/v1/soniox/token"), {}, {}}));
  ASSERT_FALSE(by_address.ok());
  EXPECT_THAT(by_address.error(), StartsWith("TLS handshake with 127.0.0.1: certificate verify failed"));
  auto named = run_sync(client.send({"POST", "https://localhost:" + std::to_string(peer.port()) + "/v1/soniox/token", {}, {}}));
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->status(), 200u);
}

TEST(HttpClientPlain, SpeaksPlainHttp) {
  // Without an authority the peer serves plain HTTP.
  PeerProcess plain("translate", nullptr);
  net::HttpClient client;
  // The target is already encoded and must go out unchanged: the peer decodes + to a space and %2D
  // to a hyphen, and its answer shows the result.
  auto r = run_sync(client.send({"GET", plain.url("http", "/translate_a/single?client=gtx&sl=en&tl=es&dt=t&q=a+b%2Dc"), {}, {}}));
  ASSERT_TRUE(r.ok()) << r.error();
  // Parsed on both sides, so spacing in the peer's JSON does not matter.
  EXPECT_EQ(json::parse(run_sync(r->text()).value()), json::parse(R"([[["[es] a b-c","a b-c",null]],null,"en"])"));
}

}  // namespace
