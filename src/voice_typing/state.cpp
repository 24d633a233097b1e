#include "voice_typing/state.hpp"

namespace voice_typing {

void PendingSessions::push_back(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  ids_.push_back(session_id);
}

std::optional<std::uint64_t> PendingSessions::front() const {
  std::lock_guard g(mutex_);
  if (ids_.empty()) return std::nullopt;
  return ids_.front();
}

void PendingSessions::pop_front() {
  std::lock_guard g(mutex_);
  if (!ids_.empty()) ids_.pop_front();
}

std::deque<std::uint64_t> PendingSessions::take_all() {
  std::lock_guard g(mutex_);
  return std::exchange(ids_, {});
}

namespace {
util::Slot<VtTimings>& timings_slot() {
  static auto* slot = new util::Slot<VtTimings>;
  return *slot;
}
}  // namespace

VtTimings vt_timings() { return timings_slot().get(); }
void set_vt_timings(VtTimings t) { timings_slot().put(t); }

}  // namespace voice_typing
