#pragma once
// Cutting the request stream into lines, with no I/O. A line is held only up to a bound, so a sender
// cannot make the program keep an endless line.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::headless {

// The longest request line read, in bytes without its line feed.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;

class LineReader {
 public:
  // Receives each line without its line feed, or nullopt once for a line that passes the bound, as soon
  // as it does (the rest of that line is skipped). Returns false to stop reading.
  using Handler = std::function<bool(std::optional<std::string_view> line)>;

  explicit LineReader(std::size_t limit = kMaxRequestLine) : limit_(limit) {}

  // The next piece of input; false once the handler has stopped the reading.
  bool feed(std::string_view input, const Handler& handler);
  // The end of input: an unfinished last line is a line too.
  bool finish(const Handler& handler);
  // Bytes of the unfinished line held now.
  std::size_t held() const { return line_.size(); }

 private:
  std::size_t limit_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace app::headless
