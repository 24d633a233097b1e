// Latency of one 1,920-byte chunk (60 ms of 16 kHz mono audio) from `try_send` into the audio queue, as
// the capture callback does it, to a loopback TLS WebSocket peer holding the whole frame, with the real
// session task in between. Interleaved with it, the same frame written over a bare Beast TLS WebSocket:
// from the calling thread (the floor), and from a task started on the runtime (one hand-over between
// threads, the least any design that keeps network writes off the audio thread pays). The peer stamps
// each arrival, so the times are one-way and cover only the path under test.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "loopback_ws_peer.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "net/websocket.hpp"
#include "shell/application.hpp"
#include "soniox/session.hpp"
#include "soniox/session_owner.hpp"
#include "soniox/state.hpp"
#include "test_ca.hpp"
#include "util/queue.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 1920;
constexpr int kSamples = 400;
// Capture delivers a chunk every 60 ms, so the runtime's threads are asleep when one arrives; a pause
// before each send lets them fall asleep here too.
constexpr auto kGap = 1ms;
constexpr auto kWaitLimit = 2s;

// The loopback peer, stamping the time each message was whole.
class Peer {
 public:
  explicit Peer(const testsupport::TestCa& ca) : server_(ca, [this] { arrived(); }) {}
  std::string port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  std::uint64_t arrivals() {
    std::lock_guard g(mutex_);
    return count_;
  }
  // The arrival time of the first message after `before` arrivals, or nullopt after the wait limit.
  std::optional<Clock::time_point> wait_past(std::uint64_t before) {
    std::unique_lock g(mutex_);
    if (!arrived_.wait_for(g, kWaitLimit, [&] { return count_ > before; })) return std::nullopt;
    return last_;
  }

 private:
  void arrived() {
    const auto now = Clock::now();
    {
      std::lock_guard g(mutex_);
      last_ = now;
      ++count_;
    }
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::uint64_t count_ = 0;
  Clock::time_point last_;
  // Last, so it stops before the state its callback touches goes away.
  benchsupport::LoopbackWsPeer server_;
};

template <class T>
std::optional<T> run(asio::awaitable<T> task) {
  auto done = asio::co_spawn(net::runtime(), std::move(task), asio::use_future);
  if (done.wait_for(kWaitLimit * 5) != std::future_status::ready) return std::nullopt;
  return done.get();
}

std::optional<net::WsConnection> session_connection(const Peer& peer) {
  auto open = [&]() -> asio::awaitable<std::optional<net::WsConnection>> {
    auto r = co_await net::ws_connect(peer.url());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  auto connection = run(open());
  return connection ? std::move(*connection) : std::nullopt;
}

std::unique_ptr<TlsWs> bare_connection(const Peer& peer, asio::ssl::context& ctx) {
  auto open = [&]() -> asio::awaitable<std::unique_ptr<TlsWs>> {
    auto ws = std::make_unique<TlsWs>(co_await asio::this_coro::executor, ctx);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve("127.0.0.1", peer.port(), asio::use_awaitable);
    co_await beast::get_lowest_layer(*ws).async_connect(results, asio::use_awaitable);
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1", "/transcribe-websocket", asio::use_awaitable);
    ws->binary(true);
    co_return ws;
  };
  auto ws = run(open());
  return ws ? std::move(*ws) : nullptr;
}

double median_us(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_QueueToPeer(benchmark::State& state) {
  testsupport::TestCa ca;
  Peer peer(ca);
  auto endpoints = net::endpoints();
  endpoints.ca_file = ca.ca_file();
  net::set_endpoints(endpoints);

  asio::ssl::context bare_tls(asio::ssl::context::tls_client);
  bare_tls.load_verify_file(ca.ca_file());
  bare_tls.set_verify_mode(asio::ssl::verify_peer);
  auto bare = bare_connection(peer, bare_tls);
  auto connection = session_connection(peer);
  if (!bare || !connection) return state.SkipWithError("connect to the loopback peer failed");

  auto [audio_tx, audio_rx] = util::make_queue<soniox::AudioChunk>(soniox::kAudioQueueCapacity);
  // `switch_tx` lives to the end: a closed switch queue would end the session.
  auto [switch_tx, switch_rx] = util::make_queue<soniox::ReconnectConfig>(soniox::kSwitchQueueCapacity);
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  // The task acts only for the session it owns, so the benchmark claims one as a start does.
  auto claim = []() -> asio::awaitable<std::optional<soniox::SessionOwner::Mark>> {
    auto hold = co_await soniox::session_owner().hold();
    co_return hold.claim();
  };
  const auto mark = run(claim());
  if (!mark || !*mark) return state.SkipWithError("a transcription session is already running");
  auto session = asio::co_spawn(net::runtime(),
                                soniox::session_task({.app = app->handle(),
                                                      .connection = std::move(*connection),
                                                      .audio = std::move(audio_rx),
                                                      .switches = std::move(switch_rx),
                                                      .speech_key = "bench-key",
                                                      .hints = {},
                                                      .target = std::nullopt,
                                                      .context_terms = {},
                                                      .translation_terms = {},
                                                      .context_general = std::nullopt,
                                                      .mark = **mark}),
                                asio::use_future);

  const std::vector<std::uint8_t> frame(kFrameBytes, 0x11);
  std::vector<double> via_session, bare_direct, bare_handed;
  // Each path: wait for quiet, stamp, send, and take the peer's stamp; nullopt if the frame never came.
  auto measure = [&](auto send) -> std::optional<double> {
    std::this_thread::sleep_for(kGap);
    const auto before = peer.arrivals();
    const auto start = Clock::now();
    send();
    auto arrived = peer.wait_past(before);
    if (!arrived) return std::nullopt;
    return us(*arrived - start);
  };
  for (auto _ : state) {
    soniox::AudioChunk chunk(frame);
    auto s = measure([&] { (void)audio_tx.try_send(std::move(chunk)); });
    auto d = measure([&] { bare->write(asio::buffer(frame)); });
    std::future<void> written;
    auto write_on_runtime = [&]() -> asio::awaitable<void> {
      co_await bare->async_write(asio::buffer(frame), asio::use_awaitable);
    };
    auto h = measure([&] { written = asio::co_spawn(net::runtime(), write_on_runtime(), asio::use_future); });
    if (!s || !d || !h || written.wait_for(kWaitLimit) != std::future_status::ready) {
      state.SkipWithError("a frame did not reach the peer");
      break;
    }
    state.SetIterationTime(*s / 1e6);
    via_session.push_back(*s);
    bare_direct.push_back(*d);
    bare_handed.push_back(*h);
  }

  audio_tx.reset();
  if (session.wait_for(kWaitLimit) != std::future_status::ready) state.SkipWithError("the session did not end");
  if (via_session.empty()) return;
  const double session_us = median_us(via_session);
  const double direct_us = median_us(bare_direct);
  const double handed_us = median_us(bare_handed);
  state.counters["session_us"] = session_us;
  state.counters["bare_us"] = direct_us;
  state.counters["bare_handed_us"] = handed_us;
  state.counters["ratio"] = session_us / direct_us;
  state.counters["ratio_handed"] = session_us / handed_us;
}

BENCHMARK(BM_QueueToPeer)->UseManualTime()->Iterations(kSamples)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
