/*
 * Recognises fault actions, turns a received close reason into JSON and builds the header bytes
 * for a frame written beneath the WebSocket layer.
 */
#include "speech_faults.hpp"

namespace peers {

bool is_fault(const nlohmann::json& action) {
  for (const char* key : {"fragments", "binary", "ping", "close_code", "cut_mid_frame"})
    if (action.contains(key)) return true;
  return false;
}

nlohmann::json close_record(const boost::beast::websocket::close_reason& reason) {
  nlohmann::json record{{"type", "close"}};
  // A Close frame may carry no code; the record then has just its type.
  if (reason.code != boost::beast::websocket::close_code::none) {
    record["code"] = static_cast<std::uint16_t>(reason.code);
    record["reason"] = std::string(reason.reason.data(), reason.reason.size());
  }
  return record;
}

std::string text_frame_head(std::uint64_t size) {
  std::string head(1, '\x81');  // the final frame of a text message
  if (size < 126) {
    head += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    head += static_cast<char>(126);
    // Extended lengths go out high byte first: 300 is 0x012C, so the bytes after 126 are 0x01 and
    // 0x2C.
    for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xFF);
  } else {
    head += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xFF);
  }
  return head;
}

}  // namespace peers
