#pragma once
// What the assistant and digest requests share on the wire: their bounds on waiting, and reading of a
// whole response body.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace llm {

// Bounds on waiting for the Messages API and the maker's service: for the response head from the start
// of a request (a request that exceeds it has no response), and between two pieces of the body (a
// read failure).
struct ResponseBounds {
  std::chrono::milliseconds head{std::chrono::seconds(60)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

// For tests only: the bounds of the requests made from now on.
void set_response_bounds(ResponseBounds bounds);

// A client made for one call: default settings under the bounds above.
net::HttpClient model_client();

// A whole body is refused beyond this size, so a peer cannot make a reply grow without bound.
inline constexpr std::size_t kMaxBodyBytes = 16 << 20;

// The whole body as it arrived, at most `kMaxBodyBytes`.
boost::asio::awaitable<util::Result<std::string>> read_body(net::HttpResponse& response);
// The body as text (invalid UTF-8 replaced), or an empty text when it cannot be read.
boost::asio::awaitable<std::string> body_text_or_empty(net::HttpResponse& response);

}  // namespace llm
