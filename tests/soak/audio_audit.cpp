#include "audio_audit.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace soak {

std::vector<std::string> audit_order(const std::vector<std::uint32_t>& numbers, const char* what) {
  std::vector<std::string> problems;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) {
      problems.push_back(fmt::format("{}: chunk {} follows chunk {} (repeated or out of order)", what, numbers[i],
                                     numbers[i - 1]));
    }
  }
  return problems;
}

std::vector<std::string> audit_live(const LiveAudio& a) {
  auto problems = audit_order(a.captured, "draft");
  const auto sent = audit_order(a.received, "service");
  problems.insert(problems.end(), sent.begin(), sent.end());
  if (!problems.empty()) return problems;

  // Where each received chunk sits among the captured ones.
  std::size_t last = 0;  // one past the captured index of the last received chunk
  for (const auto n : a.received) {
    const auto at = std::lower_bound(a.captured.begin() + static_cast<std::ptrdiff_t>(last), a.captured.end(), n);
    if (at == a.captured.end() || *at != n) {
      problems.push_back(fmt::format("chunk {} reached the service but is not in the session's draft", n));
      return problems;
    }
    last = static_cast<std::size_t>(at - a.captured.begin()) + 1;
  }
  const std::size_t captured = a.captured.size();
  const std::size_t received = a.received.size();
  if (received + a.dropped > captured) {
    problems.push_back(fmt::format("{} chunks sent and {} counted as dropped, but only {} captured", received,
                                   a.dropped, captured));
    return problems;
  }
  if (a.disturbed) return problems;

  // The queue is first in, first out, so before the last sent chunk every missing one was dropped on a
  // full queue and counted; after it, the rest of the drops and the chunks still queued at the end.
  const std::size_t missing_before = last - received;
  if (missing_before > a.dropped) {
    problems.push_back(fmt::format("{} chunks missing before the last one sent, only {} counted as dropped",
                                   missing_before, a.dropped));
    return problems;
  }
  const std::size_t unsent = captured - last - (a.dropped - missing_before);
  if (unsent > kUnsentAtEnd) {
    problems.push_back(fmt::format("{} chunks after the last one sent were neither sent nor counted (at most {} "
                                   "can still be queued at the end)",
                                   unsent, kUnsentAtEnd));
  }
  return problems;
}

}  // namespace soak
