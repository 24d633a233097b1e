#pragma once
// Reading of a streamed model reply (server-sent events), with no I/O: body frames go in, the events
// for the pages come out. `consume_sse_stream` (stream.hpp) drives it from a response.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

struct StreamEvent {
  enum class Kind {
    Chunk,  // a piece of text: "llm_chunk" with `done` false
    Error,  // "llm_error" with the message
    Done,   // the end marker: "llm_chunk" with an empty `delta` and `done` true
  };
  Kind kind;
  std::string text;

  bool operator==(const StreamEvent&) const = default;
};

// An event whose text (decoded, before the blank line that ends it) is longer than this ends the stream
// as a read failure as soon as that is certain, so a peer cannot make the reader hold an unbounded text.
inline constexpr std::size_t kMaxEventBytes = 1 << 20;
// A body that passes this many bytes as it arrived ends the stream as a read failure with the frame that
// passes it, as a whole body does past the same size (`kMaxBodyBytes`).
inline constexpr std::size_t kMaxStreamBytes = 16 << 20;

class SseReader {
 public:
  // One frame of the body as it arrived. Complete events are read and their results appended to `out`;
  // a character split between frames is decoded whole. A frame that takes the body past kMaxStreamBytes
  // is not read: the stream ends as a read failure.
  void feed(std::string_view frame, std::vector<StreamEvent>& out);
  // The body ended: the end marker, unless the reader already stopped. Pending text is dropped.
  void end_of_body(std::vector<StreamEvent>& out);
  // Reading the body failed with that description.
  void read_failed(std::string_view description, std::vector<StreamEvent>& out);

  // True once the reply has ended; later input is ignored.
  bool stopped() const noexcept { return stopped_; }

 private:
  void read_event(std::string_view event, std::vector<StreamEvent>& out);
  void read_data(std::string_view data, std::vector<StreamEvent>& out);
  void event_too_long(std::vector<StreamEvent>& out);
  void stop(std::vector<StreamEvent>& out);

  std::string pending_;
  std::string carry_;         // the start of a character whose last bytes are still to come
  std::size_t searched_ = 0;  // pending_ before this offset holds no blank line
  std::size_t received_ = 0;  // bytes of the body fed so far
  bool stopped_ = false;
};

}  // namespace llm
