/*
 * Splits a WebSocket byte stream into frame headers and payloads to count the frames of each
 * message. feed gathers a header byte by byte, then skips the payload, and may be given pieces cut
 * anywhere. Finished counts queue up for take_message, oldest first.
 */
#include "frame_tap.hpp"

namespace peers {

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kMasked = 0x80;
constexpr unsigned char kControl = 0x08;  // opcodes 8 and above: close, ping, pong

// Header length once its first two bytes are known: the extended length and the masking key follow.
std::size_t header_size(const std::vector<unsigned char>& head) {
  const unsigned len7 = head[1] & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head[1] & kMasked) ? 4 : 0);
}

std::uint64_t payload_size(const std::vector<unsigned char>& head) {
  const unsigned len7 = head[1] & 0x7F;
  if (len7 < 126) return len7;
  const std::size_t bytes = len7 == 126 ? 2 : 8;
  std::uint64_t n = 0;
  // Network byte order: 0x01 0x2C gives 1 * 256 + 44 = 300.
  for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | head[2 + i];
  return n;
}

}  // namespace

void FrameCounter::feed(const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    if (payload_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
      payload_left_ -= skip;
      bytes += skip;
      n -= skip;
      continue;
    }
    head_.push_back(*bytes++);
    --n;
    // header_size reads the second byte, so the test for two bytes comes first.
    if (head_.size() < 2 || head_.size() < header_size(head_)) continue;
    // A control frame may come between the fragments of a message, so it isn't counted.
    if ((head_[0] & kControl) == 0) {
      ++frames_;
      if (head_[0] & kFin) messages_.push_back(std::exchange(frames_, 0));
    }
    payload_left_ = payload_size(head_);
    head_.clear();
  }
}

int FrameCounter::take_message() {
  if (messages_.empty()) return 0;
  const int frames = messages_.front();
  messages_.pop_front();
  return frames;
}

}  // namespace peers
