/*
 * Makes clients with the current waiting bounds and gathers a response's pieces into one
 * size-limited body. The bounds are process-wide atomics, read when a client is made, so a change
 * does not reach clients that already exist.
 */
#include "llm/http.hpp"

#include <atomic>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace llm {

namespace {

std::atomic<std::chrono::milliseconds::rep> head_ms{ResponseBounds{}.head.count()};
std::atomic<std::chrono::milliseconds::rep> idle_ms{ResponseBounds{}.idle.count()};

}  // namespace

void set_response_bounds(ResponseBounds bounds) {
  head_ms = bounds.head.count();
  idle_ms = bounds.idle.count();
}

net::HttpClient model_client() {
  net::HttpOptions options;
  options.head_timeout = std::chrono::milliseconds(head_ms.load());
  options.idle_timeout = std::chrono::milliseconds(idle_ms.load());
  return net::HttpClient(options);
}

boost::asio::awaitable<util::Result<std::string>> read_body(net::HttpResponse& response) {
  std::string all;
  for (;;) {
    auto frame = co_await response.next_frame();
    if (!frame) co_return std::move(frame).take_error();
    if (!*frame) co_return all;
    // Checked before appending, so a body of exactly the limit passes and the buffer never exceeds
    // it.
    if (all.size() + (*frame)->size() > kMaxBodyBytes)
      co_return util::err(fmt::format("response body larger than {} bytes", kMaxBodyBytes));
    all += **frame;
  }
}

boost::asio::awaitable<std::string> body_text_or_empty(net::HttpResponse& response) {
  auto body = co_await read_body(response);
  // A failed read discards the pieces already received.
  co_return body ? util::decode_lossy(*body) : std::string();
}

}  // namespace llm
