/*
 * Drives the WebSocket client against a separate "speech" peer process over TLS. A test scripts
 * how the peer should answer, connects, and then checks either the events that come out of the
 * receiver or the frames that the peer recorded. The peer and its CA are shared by the suite, so
 * SetUp puts the peer's mode and script back before each test. Most coroutines go through
 * run_sync; where several sends must be in flight at once, the test spawns them itself.
 */
#include "net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "run_sync.hpp"
#include "util/base64.hpp"

namespace {

using nlohmann::json;
using testing::StartsWith;
using testsupport::PeerProcess;
using testsupport::run_sync;
using Kind = net::WsEvent::Kind;
using namespace std::chrono_literals;

class WebSocketTest : public testing::Test {
 protected:
  // The peer is handed a raw pointer to the CA, so the CA is created first and the teardown resets
  // the two in reverse order.
  static void SetUpTestSuite() {
    ca_ = std::make_unique<testsupport::TestCa>();
    speech_ = std::make_unique<PeerProcess>("speech", ca_.get());
  }
  static void TearDownTestSuite() {
    speech_.reset();
    ca_.reset();
  }
  // Only ca_file is changed in the current endpoints, which makes the client verify peers against
  // the suite's CA. The two calls undo what an earlier test left in the shared peer, such as the
  // "hang" mode or a stall rule.
  void SetUp() override {
    auto e = net::endpoints();
    e.ca_file = ca_->ca_file();
    net::set_endpoints(e);
    speech_->call({{"cmd", "accept"}, {"mode", "ok"}});
    speech_->call({{"cmd", "script"}, {"rules", json::array()}});
  }

  // Throws when the connection fails, so a test stops there with the error text. Tests that expect
  // a failure call ws_connect themselves.
  static net::WsConnection connect(net::WsOptions options = {}) {
    auto r = run_sync(net::ws_connect(speech_->url("wss", "/transcribe-websocket"), options));
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }
  // Takes the newest entry of the peer's record, so the test must have connected first and must
  // not open another connection before it looks.
  static json last_connection() { return speech_->call({{"cmd", "record"}})["connections"].back(); }
  static std::optional<net::WsEvent> next(net::WsConnection& c) { return run_sync(c.receiver.receive()); }

  static std::unique_ptr<testsupport::TestCa> ca_;
  static std::unique_ptr<PeerProcess> speech_;
};
std::unique_ptr<testsupport::TestCa> WebSocketTest::ca_;
std::unique_ptr<PeerProcess> WebSocketTest::speech_;

TEST_F(WebSocketTest, TextThenTheServicesCloseFrameThenTheEnd) {
  speech_->call({{"cmd", "script"},
                 {"rules", {{{"on", "start"}, {"do", {{{"send", {{"tokens", json::array()}}}}, {{"close", "frame"}}}}}}}});
  auto c = connect();
  ASSERT_TRUE(run_sync(c.sender.send_text("{\"start\":1}")).ok());
  auto text = next(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Kind::Text);
  EXPECT_EQ(text->data, R"({"tokens":[]})");
  auto close = next(c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Kind::Close);
  // An empty optional marks the end of the stream; the Close event is the last one delivered.
  EXPECT_FALSE(next(c));
}

TEST_F(WebSocketTest, ADroppedConnectionIsAReadErrorThenTheEnd) {
  speech_->call({{"cmd", "script"}, {"rules", {{{"on", "start"}, {"do", {{{"close", "tcp"}}}}}}}});
  auto c = connect();
  // The drop answers this message and may overtake the send's own completion, which then reports it.
  (void)run_sync(c.sender.send_text("{}"));
  auto e = next(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::Error);
  EXPECT_EQ(e->data, "connection closed by the peer without a Close frame");
  EXPECT_FALSE(next(c));
}

TEST_F(WebSocketTest, AMessageAboveTheCapIsAReadError) {
  auto c = connect({.max_message = 1024});
  ASSERT_TRUE(run_sync(c.sender.send_text("{}")).ok());
  // The payload is 2048 bytes, twice the cap given to connect.
  speech_->call({{"cmd", "push"}, {"do", {{{"send", std::string(2048, 'x')}}}}});
  auto e = next(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::Error);
  EXPECT_FALSE(next(c));
}

TEST_F(WebSocketTest, ASilentPeerEndsAsAReadErrorAfterTheIdleTimeOut) {
  // The stalled peer keeps the connection open without answering, so the 300 ms idle time-out is
  // what ends the wait.
  speech_->call({{"cmd", "script"}, {"rules", {{{"on", "start"}, {"do", {{{"stall", true}}}}}}}});
  auto c = connect({.idle_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run_sync(c.sender.send_text("{}")).ok());
  const auto start = std::chrono::steady_clock::now();
  std::optional<net::WsEvent> e;
  // Passes over other events until the error. The loop also stops at the end of the stream, and
  // the assertion below then fails instead of the loop spinning.
  do e = next(c);
  while (e && e->kind != Kind::Error);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "no data from the peer within the idle time-out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(WebSocketTest, HandshakesAreBounded) {
  speech_->call({{"cmd", "accept"}, {"mode", "hang"}});
  auto r = run_sync(net::ws_connect(speech_->url("wss", "/transcribe-websocket"),
                                    {.handshake_timeout = std::chrono::milliseconds(200)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "TLS handshake with 127.0.0.1: timed out");
}

// The stranger's certificate comes from `other`, while SetUp pointed ca_file at the suite's CA.
TEST_F(WebSocketTest, RefusesAPeerWhoseCertificateTheCaDidNotSign) {
  testsupport::TestCa other;
  PeerProcess stranger("speech", &other);
  auto r = run_sync(net::ws_connect(stranger.url("wss", "/transcribe-websocket")));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("TLS handshake with 127.0.0.1: certificate verify failed"));
}

// Byte 0 of a frame is its number within its sender and the other 1919 bytes hold the sender's
// index. Mixed frames would show up as foreign bytes, and lost or reordered ones as a wrong
// number.
TEST_F(WebSocketTest, ConcurrentSendersWriteWholeFramesInOrderPerSender) {
  auto c = connect();
  constexpr int kSenders = 6, kFrames = 20;
  std::vector<std::future<bool>> done;
  for (int s = 0; s < kSenders; ++s) {
    // s is copied because it changes with each turn of the loop. c is captured by reference, which
    // holds because the futures are waited for before c goes out of scope.
    done.push_back(boost::asio::co_spawn(
        net::runtime(),
        [&c, s]() -> boost::asio::awaitable<bool> {
          for (int i = 0; i < kFrames; ++i) {
            std::vector<std::uint8_t> frame(1920, static_cast<std::uint8_t>(s));
            frame[0] = static_cast<std::uint8_t>(i);
            if (!(co_await c.sender.send_binary(frame)).ok()) co_return false;
          }
          co_return true;
        },
        boost::asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  // Sent after the senders have finished, so the Close is the last frame the peer records. Waiting
  // for the peer's Close below comes before the record is read.
  ASSERT_TRUE(run_sync(c.sender.send_close()).ok());
  std::optional<net::WsEvent> e;
  do e = next(c);
  while (e && e->kind != Kind::Close);
  ASSERT_TRUE(e);

  const auto frames = last_connection()["frames"];
  // 6 senders times 20 frames, plus the Close, makes 121.
  ASSERT_EQ(frames.size(), kSenders * kFrames + 1u);
  std::vector<int> seen(kSenders, 0);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    auto bytes = util::base64_decode(frames[i]["b64"].get<std::string>()).value();
    ASSERT_EQ(bytes.size(), 1920u);
    const int sender = bytes[1];
    // seen[sender] is the number expected next from that sender, so order is checked per sender
    // while any interleaving between senders is accepted.
    EXPECT_EQ(bytes[0], seen[sender]++);
    EXPECT_EQ(std::count(bytes.begin() + 1, bytes.end(), sender), 1919);
  }
  EXPECT_EQ(frames.back()["type"], "close");
}

// A start message with a long context, a page's audio chunk and a keepalive: the service takes each as
// one frame.
TEST_F(WebSocketTest, EveryMessageLeavesAsOneFrame) {
  auto c = connect();
  // 64 KiB of text plus 14 bytes of JSON around it: 65,550 bytes in one message.
  const std::string start = R"({"context":")" + std::string(64 * 1024, 'x') + R"("})";
  ASSERT_TRUE(run_sync(c.sender.send_text(start)).ok());
  ASSERT_TRUE(run_sync(c.sender.send_binary(std::vector<std::uint8_t>(10 * 1024, 7))).ok());
  ASSERT_TRUE(run_sync(c.sender.send_text(R"({"type":"keepalive"})")).ok());
  // A completed send does not mean that the peer has recorded the message yet, hence the polling.
  ASSERT_TRUE(testsupport::wait_until([] { return last_connection()["frames"].size() == 3; }));
  const auto frames = last_connection()["frames"];
  EXPECT_EQ(frames[0]["text"], start);
  EXPECT_EQ(frames[1]["size"], 10 * 1024);
  for (const auto& f : frames) EXPECT_FALSE(f.contains("fragments")) << f["type"] << " in " << f["fragments"];
}

// A send that is cancelled right after it got the write lock gives the lock back: later sends go on.
TEST_F(WebSocketTest, ASendCancelledWhileHoldingTheWriteLockReleasesIt) {
  speech_->call({{"cmd", "script"}, {"rules", {{{"on", "start"}, {"do", {{{"stall", true}}}}}}}});
  auto c = connect();
  ASSERT_TRUE(run_sync(c.sender.send_text("{}")).ok());

  // A holds the lock with a message the stalled peer never reads; B waits for the lock, and its
  // cancellation is queued ahead of its turn.
  boost::asio::io_context a_io;
  boost::asio::io_context b_io;
  const std::vector<std::uint8_t> big(32 << 20, 0);
  auto a = boost::asio::co_spawn(a_io, c.sender.send_binary(big), boost::asio::use_future);
  // poll runs what is ready without blocking: A gets as far as its unfinished 32 MiB write and
  // control comes back here.
  a_io.poll();
  boost::asio::cancellation_signal cancel;
  std::exception_ptr b_error;
  boost::asio::co_spawn(
      b_io, c.sender.send_text("b"),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, util::Result<void>) { b_error = e; }));
  b_io.poll();
  boost::asio::post(b_io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });

  // The peer drops the connection: A's write fails and the lock passes to B, cancelled before it writes.
  speech_->call({{"cmd", "push"}, {"do", {{{"close", "tcp"}}}}});
  a_io.run_for(10s);
  ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(a.get().ok());
  b_io.run_for(5s);
  // A failed send is reported as an error result, as A's was. An exception here shows that B ended
  // by cancellation instead.
  ASSERT_TRUE(b_error);

  auto later = boost::asio::co_spawn(net::runtime(), c.sender.send_text("c"), boost::asio::use_future);
  // The wait is bounded because a lock that B never gave back would leave this send waiting. The
  // error prefix checked next shows that it got past the lock and failed on the dropped
  // connection.
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(later.get().error(), StartsWith("WebSocket send: "));
}

}  // namespace
