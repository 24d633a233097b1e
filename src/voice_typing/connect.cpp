/*
 * Fetches the speech key and opens the WebSocket at the same time, then joins the two results into
 * one `Link` or one error. `key_and_connect` starts `both` on a new strand, where the two
 * operations run as a parallel group, and the caller resumes on its own executor.
 */
#include "voice_typing/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>

#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "voice_typing/session.hpp"

namespace voice_typing {
namespace {

namespace asio = boost::asio;

// `co_spawn` needs a default-constructible result to hand over beside an exception, and
// `Result<T>` has none; the optional supplies it.
template <class T>
asio::awaitable<std::optional<util::Result<T>>> wrapped(asio::awaitable<util::Result<T>> op) {
  co_return co_await std::move(op);
}

// An exception or a missing result becomes an ordinary error.
template <class T>
util::Result<T> finished(std::exception_ptr e, std::optional<util::Result<T>> r) {
  if (e || !r) return util::err("interrupted");
  return std::move(*r);
}

// The pair on one strand of its own: the children of a group share one.
asio::awaitable<util::Result<Link>> both(Credentials credentials, std::chrono::milliseconds bound,
                                         std::chrono::milliseconds idle) {
  auto ex = co_await asio::this_coro::executor;
  net::WsOptions options;
  options.connect_timeout = bound;
  options.handshake_timeout = bound;
  options.idle_timeout = idle;
  // Neither failure cancels the other operation, and the wait is that of the slower: 300 ms and
  // 500 ms take 500 ms, not 800.
  auto [order, key_error, key, connect_error, connection] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrapped(fetch_token(std::move(credentials.proxy_url), std::move(credentials.api_key), bound)),
                         asio::deferred),
          asio::co_spawn(ex, wrapped(net::ws_connect(net::endpoints().speech_url, options)), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  auto speech_key = finished(key_error, std::move(key));
  auto opened = finished(connect_error, std::move(connection));
  // Checked first, so the key's error wins when both fail. A connection that did open is then
  // discarded.
  if (!speech_key) co_return std::move(speech_key).take_error();
  if (!opened) co_return util::err(fmt::format("Soniox WS connect: {}", opened.error()));
  co_return Link{std::move(*speech_key), std::move(*opened)};
}

}  // namespace

asio::awaitable<util::Result<Link>> key_and_connect(Credentials credentials, std::chrono::milliseconds bound,
                                                    std::chrono::milliseconds idle) {
  auto link = co_await asio::co_spawn(asio::make_strand(net::runtime_executor()),
                                      wrapped(both(std::move(credentials), bound, idle)), asio::use_awaitable);
  if (!link) co_return util::err("interrupted");
  co_return std::move(*link);
}

}  // namespace voice_typing
