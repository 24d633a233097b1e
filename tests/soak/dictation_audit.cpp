/*
 * Judges recorded dictations with functions that keep no state between calls. Event orders and
 * word outcomes are read from a string of one letter per event, connections from the keys they
 * carried, and audio from chunk numbers, where chunk n holds buffers n and n + 1.
 */
#include "dictation_audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

namespace soak {

std::optional<std::string> audit_dictation_states(std::string_view seen) {
  static constexpr std::array<std::string_view, 6> kEndings{"bls", "be", "bss", "bse", "bles", "bses"};
  if (std::find(kEndings.begin(), kEndings.end(), seen) != kEndings.end()) return std::nullopt;
  return fmt::format("events \"{}\" (b starting, l listening, s stopped, e error)", seen);
}

Words audit_words(std::string_view seen, bool words_before_end) {
  // An error outranks words: `bses` is Failed even when words were heard.
  if (seen.find('e') != std::string_view::npos) return Words::Failed;
  return words_before_end ? Words::Heard : Words::Lost;
}

ConnectionCounts count_connections(const std::vector<std::string>& keys, std::string_view own_prefix) {
  ConnectionCounts out;
  std::map<std::string_view, std::size_t> per_press;
  for (const auto& key : keys) {
    if (key.starts_with(own_prefix) && key.size() > own_prefix.size()) {
      ++per_press[key];
    } else {
      ++out.shared;
    }
  }
  // Slot n - 1 counts the presses with n connections, and four or more share the last slot. Each n
  // is at least 1, so the subtraction cannot wrap.
  for (const auto& [key, n] : per_press) ++out.dictations[std::min<std::size_t>(n, 4) - 1];
  return out;
}

std::vector<std::string> audit_dictation_audio(const std::vector<std::uint32_t>& chunks,
                                               std::vector<CaptureWindow> windows) {
  std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  // Windows merged into disjoint spans, so each chunk is looked up once.
  std::vector<CaptureWindow> spans;
  for (const auto& w : windows) {
    if (w.to <= w.from) continue;
    // Touching windows merge too: {10, 20} and {18, 30} become {10, 30}. The maximum keeps a
    // window nested in the span from shortening it.
    if (!spans.empty() && w.from <= spans.back().to) {
      spans.back().to = std::max(spans.back().to, w.to);
    } else {
      spans.push_back(w);
    }
  }
  std::vector<std::string> problems;
  for (const auto c : chunks) {
    // The span before the first one starting after `c` is the only one that can hold it. Its end
    // is exclusive, so {10, 30} holds 29 but not 30.
    const auto after =
        std::upper_bound(spans.begin(), spans.end(), c, [](std::uint32_t n, const auto& s) { return n < s.from; });
    if (after == spans.begin() || c >= std::prev(after)->to)
      problems.push_back(fmt::format("dictation chunk {} was captured while no dictation was running", c));
  }
  return problems;
}

std::vector<std::uint32_t> missing_buffers(std::vector<std::uint32_t> chunks, std::uint32_t from, std::uint32_t to) {
  std::sort(chunks.begin(), chunks.end());
  const auto held = [&](std::uint32_t n) { return std::binary_search(chunks.begin(), chunks.end(), n); };
  std::vector<std::uint32_t> missing;
  // Writing `b + 1 < to` avoids `to - 1`, which would wrap at zero; the `b == 0` test does the
  // same for `b - 1`.
  for (std::uint32_t b = from; b + 1 < to; ++b)
    if (!held(b) && (b == 0 || !held(b - 1))) missing.push_back(b);
  return missing;
}

}  // namespace soak
