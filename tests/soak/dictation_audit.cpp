#include "dictation_audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace soak {

std::optional<std::string> audit_dictation_states(std::string_view seen) {
  static constexpr std::array<std::string_view, 10> kEndings{"bls", "be",   "bss",  "bs",   "bse",
                                                             "bes", "bses", "bles", "blss", "ble"};
  if (std::find(kEndings.begin(), kEndings.end(), seen) != kEndings.end()) return std::nullopt;
  return fmt::format("events \"{}\" (b starting, l listening, s stopped, e error)", seen);
}

Words audit_words(std::string_view seen, bool words_before_end, std::chrono::steady_clock::time_point began,
                  std::chrono::steady_clock::time_point ended, const std::vector<Loss>& losses) {
  if (seen.find('e') != std::string_view::npos) return Words::Failed;
  if (words_before_end) return Words::Heard;
  const bool overlapped =
      std::any_of(losses.begin(), losses.end(), [&](const Loss& l) { return l.from <= ended && began <= l.to; });
  return overlapped ? Words::Excused : Words::LostSilently;
}

std::vector<std::string> audit_dictation_audio(const std::vector<std::uint32_t>& chunks,
                                               std::vector<CaptureWindow> windows) {
  std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  // Windows merged into disjoint spans, so each chunk is looked up once.
  std::vector<CaptureWindow> spans;
  for (const auto& w : windows) {
    if (w.to <= w.from) continue;
    if (!spans.empty() && w.from <= spans.back().to) {
      spans.back().to = std::max(spans.back().to, w.to);
    } else {
      spans.push_back(w);
    }
  }
  std::vector<std::string> problems;
  for (const auto c : chunks) {
    const auto after =
        std::upper_bound(spans.begin(), spans.end(), c, [](std::uint32_t n, const auto& s) { return n < s.from; });
    if (after == spans.begin() || c >= std::prev(after)->to)
      problems.push_back(fmt::format("dictation chunk {} was captured while no dictation was running", c));
  }
  return problems;
}

}  // namespace soak
