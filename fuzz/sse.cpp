// The server-sent-event reader fed one body cut into frames at arbitrary places: the events must not
// depend on where the network cut the body, and the reply ends exactly once.
//
// Input: one byte n, then n frame sizes (bytes, 0 read as 1) used in turn, then the body.
#include <algorithm>
#include <vector>

#include "check.hpp"
#include "llm/sse.hpp"
#include "util/utf8.hpp"

namespace {

using llm::StreamEvent;

std::vector<StreamEvent> read_in_frames(std::string_view body, std::string_view sizes) {
  llm::SseReader reader;
  std::vector<StreamEvent> out;
  for (std::size_t at = 0, turn = 0; at < body.size(); ++turn) {
    const auto size = sizes.empty() ? body.size() : static_cast<unsigned char>(sizes[turn % sizes.size()]);
    const std::size_t n = std::max<std::size_t>(1, size);
    const bool was_stopped = reader.stopped();
    const std::size_t before = out.size();
    reader.feed(body.substr(at, n), out);
    FUZZ_CHECK(!was_stopped || out.size() == before);
    at += n;
  }
  reader.end_of_body(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzzcheck::text(data, size);
  if (input.empty()) return 0;
  const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
  const auto sizes = input.substr(1, count);
  const auto body = input.substr(1 + count);

  const auto whole = read_in_frames(body, {});
  FUZZ_CHECK(read_in_frames(body, sizes) == whole);
  FUZZ_CHECK(!whole.empty() && whole.back().kind == StreamEvent::Kind::Done);
  FUZZ_CHECK(std::ranges::count(whole, StreamEvent::Kind::Done, &StreamEvent::kind) == 1);
  for (const auto& e : whole) FUZZ_CHECK(util::is_valid_utf8(e.text));
  return 0;
}
