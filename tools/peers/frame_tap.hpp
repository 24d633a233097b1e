#pragma once
// A layer under the speech service's WebSocket stream that reads the frame headers of what the client
// sends, so the service can tell in how many frames each message arrived: Beast hands over whole
// messages and hides the frames.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace peers {

// Follows the frame headers in a byte stream and counts the data frames of every message.
class FrameCounter {
 public:
  void feed(const unsigned char* bytes, std::size_t n);
  // The frame count of the oldest whole message not yet taken; 0 when none is complete.
  int take_message();

 private:
  std::vector<unsigned char> head_;  // the current frame's header so far
  std::uint64_t payload_left_ = 0;
  int frames_ = 0;  // data frames of the message in progress
  std::deque<int> messages_;
};

template <class Next>
class FrameTap {
 public:
  using executor_type = typename Next::executor_type;

  explicit FrameTap(Next& next) : next_(next) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  FrameCounter& counter() { return counter_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          next_.async_read_some(b, boost::asio::bind_executor(
                                       ex, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                             std::size_t n) mutable {
                                         feed(b, n);
                                         std::move(h)(ec, n);
                                       }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  void feed(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::mutable_buffer b = *it;
      const std::size_t used = std::min(n, b.size());
      counter_.feed(static_cast<const unsigned char*>(b.data()), used);
      n -= used;
    }
  }

  Next& next_;
  FrameCounter counter_;
};

// The closing handshake ends on the layer below.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameTap<Next>& tap, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, tap.next_layer(), std::forward<Handler>(handler));
}

}  // namespace peers
