/*
 * Each pass turns one outcome of `next_frame` (failure, end of body or bytes) into one reader call
 * and emits the events it produced.
 */
#include "llm/stream.hpp"

#include <vector>

#include "llm/events.hpp"
#include "llm/http.hpp"
#include "llm/sse.hpp"

namespace llm {

static_assert(kMaxStreamBytes == kMaxBodyBytes, "a reply's body has one bound, streamed or whole");

boost::asio::awaitable<void> consume_sse_stream(net::HttpResponse response, shell::AppHandle app) {
  SseReader reader;
  std::vector<StreamEvent> out;
  while (!reader.stopped()) {
    // The reader only appends, so without this the next pass would emit earlier events again.
    out.clear();
    auto frame = co_await response.next_frame();
    if (!frame)
      reader.read_failed(frame.error(), out);
    else if (!*frame)
      reader.end_of_body(out);
    else
      reader.feed(**frame, out);
    for (const auto& e : out) emit(app, e);
  }
}

}  // namespace llm
