#include "audio_audit.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace soak {

std::vector<std::string> audit_order(const std::vector<std::uint32_t>& numbers, const char* what) {
  std::vector<std::string> problems;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) {
      problems.push_back(
          fmt::format("{}: chunk {} follows chunk {} (repeated or out of order)", what, numbers[i], numbers[i - 1]));
    }
  }
  return problems;
}

std::vector<std::string> audit_live(const LiveAudio& a) {
  std::vector<std::uint32_t> all;
  for (const auto& c : a.received) all.insert(all.end(), c.chunks.begin(), c.chunks.end());
  auto problems = audit_order(a.captured, "draft");
  const auto sent = audit_order(all, "service");
  problems.insert(problems.end(), sent.begin(), sent.end());
  if (!problems.empty()) return problems;

  // The queue is first in, first out: a captured chunk missing between two sent ones was dropped on a
  // full queue and counted, unless a connection was lost between them.
  std::size_t next = 0;         // captured index just past the last sent chunk
  std::size_t excused = 0;      // what the connections lost since the last sent chunk may have taken
  std::size_t unexplained = 0;  // missing chunks that only drops can explain
  for (const auto& conn : a.received) {
    for (const auto n : conn.chunks) {
      const auto at = std::lower_bound(a.captured.begin() + static_cast<std::ptrdiff_t>(next), a.captured.end(), n);
      if (at == a.captured.end() || *at != n) {
        problems.push_back(fmt::format("chunk {} reached the service but is not in the session's draft", n));
        return problems;
      }
      const auto index = static_cast<std::size_t>(at - a.captured.begin());
      const std::size_t missing = index - next;
      unexplained += missing > excused ? missing - excused : 0;
      next = index + 1;
      excused = 0;
    }
    if (!conn.ended_audio) excused += kLostAtLoss;
  }
  if (all.size() + a.dropped > a.captured.size()) {
    problems.push_back(fmt::format("{} chunks sent and {} counted as dropped, but only {} captured", all.size(),
                                   a.dropped, a.captured.size()));
    return problems;
  }
  if (a.stalled) return problems;
  if (unexplained > a.dropped) {
    problems.push_back(
        fmt::format("{} chunks missing before the last one sent, only {} counted as dropped", unexplained, a.dropped));
    return problems;
  }
  // After the last sent chunk: the rest of the drops, and what was still queued or in flight at the end.
  const std::size_t after = a.captured.size() - next;
  const std::size_t drops_after = std::min<std::uint64_t>(a.dropped - unexplained, after);
  if (after - drops_after > kUnsentAtEnd) {
    problems.push_back(
        fmt::format("{} chunks after the last one sent were neither sent nor counted (at most {} "
                    "can be unsent at the end)",
                    after - drops_after, kUnsentAtEnd));
  }
  return problems;
}

}  // namespace soak
