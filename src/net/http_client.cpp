#include "net/http_client.hpp"

#include <array>
#include <cctype>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>

#include "net/detail/transport.hpp"
#include "net/runtime.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Deadline;

namespace {

// A connection and the strand that every operation on it starts from; it keeps its strand through the pool.
struct Conn {
  explicit Conn(std::string k) : key(std::move(k)), strand(asio::make_strand(runtime().get_executor())) {}

  std::string key;
  detail::RuntimeStrand strand;
  std::optional<detail::StrandTcp> plain;
  std::optional<beast::ssl_stream<detail::StrandTcp>> tls;
  beast::flat_buffer buffer;

  detail::StrandTcp& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  template <class F>
  auto with(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
};

// The earlier of `d` and `limit` from now.
Deadline within(const Deadline& d, const std::optional<std::chrono::milliseconds>& limit) {
  if (!limit) return d;
  const auto t = std::chrono::steady_clock::now() + *limit;
  return d && *d < t ? d : Deadline(t);
}

// A header line that carries a line break or NUL could smuggle further headers into the request.
bool header_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

std::string pool_key(const detail::Target& t) {
  return fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
}

// Opens a fresh connection; runs on its strand.
asio::awaitable<util::Result<void>> open_conn(Conn& conn, const detail::Target& t, Deadline deadline) {
  if (!t.tls) {
    conn.plain.emplace(conn.strand);
    co_return co_await detail::connect_tcp(*conn.plain, t, deadline);
  }
  auto ctx = detail::client_context();
  if (!ctx) co_return std::move(ctx).take_error();
  conn.tls.emplace(conn.strand, **ctx);
  if (auto r = co_await detail::connect_tcp(beast::get_lowest_layer(*conn.tls), t, deadline); !r) co_return r;
  co_return co_await detail::handshake_tls(*conn.tls, t, deadline);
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
  Deadline deadline;       // the whole request
  Deadline head_deadline;  // connect, send and the response head
  std::optional<std::chrono::milliseconds> idle_timeout;
  // A fresh one for each response head read, as an interim response before the final one takes a parser
  // of its own.
  std::optional<http::response_parser<http::buffer_body>> parser;
  bool ended = false;
  std::array<char, 16384> chunk{};

  // A connection whose response was read to its end goes back to the pool when the peer keeps it open.
  void finish() {
    ended = true;
    if (!conn || !parser->keep_alive()) return conn.reset();
    conn->lowest().expires_never();
    if (auto p = pool.lock()) p->give(std::move(conn));
    conn.reset();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return impl_->parser->get().result_int(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& head = impl_->parser->get();
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

std::vector<std::pair<std::string, std::string>> HttpResponse::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : impl_->parser->get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(name), std::string(field.value()));
  }
  return out;
}

namespace {

// The next piece of the body; runs on the connection's strand.
asio::awaitable<util::Result<std::optional<std::string>>> read_frame(HttpResponse::Impl& s) {
  while (!s.ended) {
    if (s.parser->is_done()) {
      s.finish();
      break;
    }
    s.parser->get().body().data = s.chunk.data();
    s.parser->get().body().size = s.chunk.size();
    const Deadline deadline = within(s.deadline, s.idle_timeout);
    detail::arm(s.conn->lowest(), deadline);
    auto [ec, n] = co_await s.conn->with([&](auto& stream) {
      return http::async_read_some(stream, s.conn->buffer, *s.parser, asio::as_tuple(asio::use_awaitable));
    });
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s.conn.reset();
      s.ended = true;
      co_return util::err(fmt::format("read response body: {}", detail::describe(ec, deadline)));
    }
    const std::size_t got = s.chunk.size() - s.parser->get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(s.chunk.data(), got));
  }
  co_return std::optional<std::string>();
}

// An interim response, which a final one follows on the same connection.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// How one attempt at a request ended: with the response head or a failure, or on a pooled connection the
// peer had closed meanwhile, which is worth one more attempt on a fresh connection.
struct Attempt {
  util::Result<void> result;
  bool retry = false;
};

// Sends the request and reads the response head; runs on the connection's strand.
asio::awaitable<Attempt> attempt(HttpResponse::Impl& impl, bool reused, const detail::Target& target,
                                 const http::request<http::string_body>& req) {
  auto& conn = *impl.conn;
  const Deadline& deadline = impl.head_deadline;
  if (!reused)
    if (auto r = co_await open_conn(conn, target, deadline); !r) co_return Attempt{std::move(r)};

  detail::arm(conn.lowest(), deadline);
  auto [wec, wn] = co_await conn.with(
      [&](auto& stream) { return http::async_write(stream, req, asio::as_tuple(asio::use_awaitable)); });
  (void)wn;
  if (wec && reused) co_return Attempt{{}, true};
  if (wec) co_return Attempt{util::err(fmt::format("send request: {}", detail::describe(wec, deadline)))};

  // Interim responses (1xx) before the final one are passed over; 101 is final, the connection then
  // speaks another protocol. Once the peer has answered, a failure is no longer a closed pooled connection.
  for (bool answered = false;; answered = true) {
    impl.parser.emplace();
    impl.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    detail::arm(conn.lowest(), deadline);
    auto [rec, rn] = co_await conn.with([&](auto& stream) {
      return http::async_read_header(stream, conn.buffer, *impl.parser, asio::as_tuple(asio::use_awaitable));
    });
    (void)rn;
    const bool expired = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (rec && reused && !expired && !answered) co_return Attempt{{}, true};
    if (rec) co_return Attempt{util::err(fmt::format("read response head: {}", detail::describe(rec, deadline)))};
    if (!is_interim(impl.parser->get().result_int())) break;
  }
  co_return Attempt{};
}

}  // namespace

asio::awaitable<util::Result<std::optional<std::string>>> HttpResponse::next_frame() {
  if (impl_->ended) co_return std::optional<std::string>();
  co_return co_await detail::on_strand(impl_->conn->strand, read_frame(*impl_));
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
  for (const auto& [name, value] : request.headers)
    if (!header_safe(name) || !header_safe(value)) co_return util::err(fmt::format("invalid header \"{}\"", name));

  http::request<http::string_body> req;
  req.version(11);
  if (auto verb = http::string_to_verb(request.method); verb != http::verb::unknown)
    req.method(verb);
  else
    req.method_string(request.method);
  req.target(target->path);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  // After the caller's headers: the host is the one the URL names, whatever a caller sent.
  req.set(http::field::host, target->host_header);
  req.body() = std::move(request.body);
  req.prepare_payload();

  Deadline deadline;
  if (options_.timeout) deadline = std::chrono::steady_clock::now() + *options_.timeout;
  const Deadline head_deadline = within(deadline, options_.head_timeout);

  // A pooled connection may have been closed by the peer meanwhile; such a failure is retried once on a
  // fresh connection.
  const std::string key = pool_key(*target);
  for (int attempt_no = 0;; ++attempt_no) {
    auto impl = std::make_unique<HttpResponse::Impl>();
    impl->pool = pool_;
    impl->deadline = deadline;
    impl->head_deadline = head_deadline;
    impl->idle_timeout = options_.idle_timeout;
    impl->conn = attempt_no == 0 ? pool_->take(key) : nullptr;
    const bool reused = impl->conn != nullptr;
    if (!reused) impl->conn = std::make_unique<Conn>(key);
    auto outcome = co_await detail::on_strand(impl->conn->strand, attempt(*impl, reused, *target, req));
    if (outcome.retry) continue;
    if (!outcome.result) co_return std::move(outcome.result).take_error();
    co_return HttpResponse(std::move(impl));
  }
}

}  // namespace net
