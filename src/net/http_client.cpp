#include "net/http_client.hpp"

#include <array>
#include <cctype>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>

#include "net/detail/transport.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Deadline;

namespace {

struct Conn {
  std::string key;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  template <class F>
  auto with(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
};

std::string pool_key(const detail::Target& t) {
  return fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
}

asio::awaitable<util::Result<std::unique_ptr<Conn>>> open_conn(const detail::Target& t, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_unique<Conn>();
  conn->key = pool_key(t);
  if (t.tls) {
    auto ctx = detail::client_context();
    if (!ctx) co_return std::move(ctx).take_error();
    conn->tls.emplace(ex, **ctx);
    if (auto r = co_await detail::connect_tcp(beast::get_lowest_layer(*conn->tls), t, deadline); !r)
      co_return std::move(r).take_error();
    if (auto r = co_await detail::handshake_tls(*conn->tls, t, deadline); !r) co_return std::move(r).take_error();
  } else {
    conn->plain.emplace(ex);
    if (auto r = co_await detail::connect_tcp(*conn->plain, t, deadline); !r) co_return std::move(r).take_error();
  }
  co_return conn;
}

}  // namespace

struct HttpClient::Pool {
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  std::size_t max_idle;

  explicit Pool(std::size_t max) : max_idle(max) {}

  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }

  void give(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mutex);
    auto& list = idle[conn->key];
    if (list.size() < max_idle) list.push_back(std::move(conn));
  }
};

struct HttpResponse::Impl {
  std::unique_ptr<Conn> conn;
  std::weak_ptr<HttpClient::Pool> pool;
  Deadline deadline;
  http::response_parser<http::buffer_body> parser;
  bool ended = false;
  std::array<char, 16384> chunk{};

  // A connection whose response was read to its end goes back to the pool when the peer keeps it open.
  void finish() {
    ended = true;
    if (!conn || !parser.keep_alive()) return conn.reset();
    conn->lowest().expires_never();
    if (auto p = pool.lock()) p->give(std::move(conn));
    conn.reset();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& head = impl_->parser.get();
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

std::vector<std::pair<std::string, std::string>> HttpResponse::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : impl_->parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(name), std::string(field.value()));
  }
  return out;
}

asio::awaitable<util::Result<std::optional<std::string>>> HttpResponse::next_frame() {
  auto& s = *impl_;
  while (!s.ended) {
    if (s.parser.is_done()) {
      s.finish();
      break;
    }
    s.parser.get().body().data = s.chunk.data();
    s.parser.get().body().size = s.chunk.size();
    detail::arm(s.conn->lowest(), s.deadline);
    auto [ec, n] = co_await s.conn->with([&](auto& stream) {
      return http::async_read_some(stream, s.conn->buffer, s.parser, asio::as_tuple(asio::use_awaitable));
    });
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s.conn.reset();
      s.ended = true;
      co_return util::err(fmt::format("read response body: {}", detail::describe(ec, s.deadline)));
    }
    const std::size_t got = s.chunk.size() - s.parser.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(s.chunk.data(), got));
  }
  co_return std::optional<std::string>();
}

asio::awaitable<util::Result<std::string>> HttpResponse::text() {
  std::string all;
  for (;;) {
    auto frame = co_await next_frame();
    if (!frame) co_return std::move(frame).take_error();
    if (!*frame) co_return all;
    all += **frame;
  }
}

HttpClient::HttpClient(HttpOptions options)
    : options_(options), pool_(std::make_shared<Pool>(options.max_idle_per_host)) {}

asio::awaitable<util::Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto target = detail::parse_target(request.url);
  if (!target) co_return std::move(target).take_error();
  if (target->websocket) co_return util::err(fmt::format("unsupported URL scheme in \"{}\"", request.url));

  http::request<http::string_body> req;
  req.version(11);
  if (auto verb = http::string_to_verb(request.method); verb != http::verb::unknown)
    req.method(verb);
  else
    req.method_string(request.method);
  req.target(target->path);
  req.set(http::field::host, target->host_header);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = std::move(request.body);
  req.prepare_payload();

  Deadline deadline;
  if (options_.timeout) deadline = std::chrono::steady_clock::now() + *options_.timeout;

  // A pooled connection may have been closed by the peer meanwhile; such a failure is retried once on a
  // fresh connection.
  for (int attempt = 0;; ++attempt) {
    auto impl = std::make_unique<HttpResponse::Impl>();
    impl->pool = pool_;
    impl->deadline = deadline;
    impl->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    impl->conn = attempt == 0 ? pool_->take(pool_key(*target)) : nullptr;
    const bool reused = impl->conn != nullptr;
    if (!reused) {
      auto conn = co_await open_conn(*target, deadline);
      if (!conn) co_return std::move(conn).take_error();
      impl->conn = std::move(*conn);
    }
    auto& conn = *impl->conn;

    detail::arm(conn.lowest(), deadline);
    auto [wec, wn] = co_await conn.with(
        [&](auto& stream) { return http::async_write(stream, req, asio::as_tuple(asio::use_awaitable)); });
    (void)wn;
    if (wec && reused) continue;
    if (wec) co_return util::err(fmt::format("send request: {}", detail::describe(wec, deadline)));

    detail::arm(conn.lowest(), deadline);
    auto [rec, rn] = co_await conn.with([&](auto& stream) {
      return http::async_read_header(stream, conn.buffer, impl->parser, asio::as_tuple(asio::use_awaitable));
    });
    (void)rn;
    const bool expired = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (rec && reused && !expired) continue;
    if (rec) co_return util::err(fmt::format("read response head: {}", detail::describe(rec, deadline)));
    co_return HttpResponse(std::move(impl));
  }
}

}  // namespace net
