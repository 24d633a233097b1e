#pragma once
// HTTP/1.1 client over TCP or TLS, on the async runtime.
//
// `send` answers once the response's status and head have arrived; the body is then read frame by frame
// with `next_frame` (or whole with `text`), so a caller can consume a stream of server-sent events as it
// comes. A client keeps up to `max_idle_per_host` finished connections per host and reuses them; copies of
// a client share that pool. Failures are readable English descriptions of the step that failed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace net {

struct HttpOptions {
  // Bound on a whole request: connect, send, head and body. None by default.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_idle_per_host = 8;
  // Bound from the start of a request to its response head: connect, send and head. None by default.
  std::optional<std::chrono::milliseconds> head_timeout = std::nullopt;
  // Bound on each wait for more of the body. None by default.
  std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Every header in the order received, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers() const;

  // The next piece of the body as it arrived, or nullopt once the body has ended.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> next_frame();
  // The rest of the body.
  boost::asio::awaitable<util::Result<std::string>> text();

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  boost::asio::awaitable<util::Result<HttpResponse>> send(HttpRequest request) const;

  struct Pool;

 private:
  HttpOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace net
