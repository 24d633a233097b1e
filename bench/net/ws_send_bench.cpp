// Send path of one 1,920-byte binary frame (60 ms of 16 kHz mono audio) over a loopback TLS WebSocket:
// our client's sending half beside a bare Beast write loop on the same runtime, and the heap
// allocations per frame once warm (operator new is counted for the whole program).
#include <benchmark/benchmark.h>

#include <atomic>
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
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "net/websocket.hpp"
#include "loopback_ws_peer.hpp"
#include "test_ca.hpp"

namespace {
// Relaxed order is enough for the tally itself: threads only add to it, and no other data is
// published through it.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// malloc(0) may return null, which would look like exhaustion, so a request for zero bytes asks
// for one. The default array form forwards here and is counted too.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::size_t kFrameBytes = 1920;
constexpr int kBatch = 256;

// Member order matters: `ca` is built before the sink that takes it. The constructor then points
// the client's endpoints at the same CA file, so fixture() has to run before ws_connect.
struct Fixture {
  testsupport::TestCa ca;
  benchsupport::LoopbackWsPeer sink{ca, [] {}};
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(kFrameBytes, 0x11);
  Fixture() {
    auto e = net::endpoints();
    e.ca_file = ca.ca_file();
    net::set_endpoints(e);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Blocks the benchmark's thread until the coroutine ends, so tasks may refer to the caller's
// locals. get() also rethrows what the task threw.
template <class Task>
void run(Task task) {
  asio::co_spawn(net::runtime(), std::move(task), asio::use_future).get();
}

// One iteration is a batch of 256 frames, so both figures scale by kBatch: 10 iterations with
// 5,120 allocations give 2 per frame. What run() itself allocates per batch is included, spread
// over the 256.
void report(benchmark::State& state, std::uint64_t allocs_in_loop) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs_in_loop) / static_cast<double>(state.iterations() * kBatch);
}

void BM_OurClientSend(benchmark::State& state) {
  auto& f = fixture();
  std::optional<net::WsConnection> conn;
  run([&]() -> asio::awaitable<void> {
    auto r = co_await net::ws_connect(f.sink.url());
    if (r) conn.emplace(std::move(*r));
  });
  if (!conn) return state.SkipWithError("connect failed");
  auto batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) (void)co_await conn->sender.send_binary(f.frame);
  };
  // One uncounted batch first, so that buffers grown on first use stay out of the figure.
  run(batch());  // warm
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = allocations.load();
    run(batch());
    allocs += allocations.load() - before;
  }
  report(state, allocs);
}

void BM_BareBeastWriteLoop(benchmark::State& state) {
  auto& f = fixture();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(f.ca.ca_file());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  std::optional<TlsWs> ws;
  run([&]() -> asio::awaitable<void> {
    ws.emplace(co_await asio::this_coro::executor, *ctx);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto port = f.sink.port();
    auto results = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
    co_await beast::get_lowest_layer(*ws).async_connect(results, asio::use_awaitable);
    // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
    // acknowledged.
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1", "/transcribe-websocket", asio::use_awaitable);
    // Stays set for every later message, so the batch need not repeat it.
    ws->binary(true);
  });
  auto batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i)
      co_await ws->async_write(asio::buffer(f.frame), asio::as_tuple(asio::use_awaitable));
  };
  run(batch());
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = allocations.load();
    run(batch());
    allocs += allocations.load() - before;
  }
  report(state, allocs);
}

// Wall time, because the benchmark's thread mostly sleeps in get() while the runtime works; its
// own CPU time would miss the sending.
BENCHMARK(BM_BareBeastWriteLoop)->UseRealTime();
BENCHMARK(BM_OurClientSend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
