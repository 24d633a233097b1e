/*
 * Splits input that arrives in arbitrary pieces into lines, copying into `line_` only when a line
 * spans pieces.
 */
#include "app/headless/lines.hpp"

namespace app::headless {

bool LineReader::feed(std::string_view input, const Handler& handler) {
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto piece = input.substr(0, end);
    if (!skipping_) {
      // Checked before appending, so `line_` never outgrows the limit: with a limit of 4, `abc`
      // held and `de` arriving make 5, and the line is given up.
      if (line_.size() + piece.size() > limit_) {
        skipping_ = true;
        line_.clear();
        if (!handler(std::nullopt)) return false;
      } else if (end != std::string_view::npos && line_.empty()) {
        // The whole line is in this piece of input: no copy.
        input.remove_prefix(end + 1);
        if (!handler(piece)) return false;
        continue;
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return true;
    input.remove_prefix(end + 1);
    if (!skipping_ && !handler(std::string_view(line_))) return false;
    line_.clear();
    skipping_ = false;
  }
  return true;
}

bool LineReader::finish(const Handler& handler) {
  // A line being skipped was already reported as nullopt, so it is not reported again here.
  const bool unfinished = !skipping_ && !line_.empty();
  skipping_ = false;
  if (!unfinished) return true;
  const bool go_on = handler(std::string_view(line_));
  line_.clear();
  return go_on;
}

}  // namespace app::headless
