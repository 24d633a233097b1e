#include "voice_typing/state.hpp"

#include <utility>

namespace voice_typing {

void PendingSessions::push_back(std::uint64_t session_id, AudioSource audio) {
  std::lock_guard g(mutex_);
  entries_.push_back({session_id, std::move(audio)});
}

std::optional<std::uint64_t> PendingSessions::front() const {
  std::lock_guard g(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.front().session_id;
}

void PendingSessions::pop_front() {
  std::lock_guard g(mutex_);
  if (!entries_.empty()) entries_.pop_front();
}

bool PendingSessions::wire(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  if (reader_ended_) return false;
  for (auto& e : entries_) {
    if (e.session_id != session_id || e.wired) continue;
    e.wired = true;
    e.audio.reset();
  }
  return true;
}

bool PendingSessions::reader_ended() const {
  std::lock_guard g(mutex_);
  return reader_ended_;
}

void PendingSessions::wake_at_reader_end(std::shared_ptr<util::Wakeup> w) {
  std::lock_guard g(mutex_);
  pump_ = std::move(w);
  if (reader_ended_) pump_->notify();
}

std::deque<std::uint64_t> PendingSessions::take_wired() {
  std::lock_guard g(mutex_);
  reader_ended_ = true;
  if (pump_) pump_->notify();
  std::deque<std::uint64_t> out;
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.wired) out.push_back(e.session_id);
    return e.wired;
  });
  return out;
}

std::vector<PendingSessions::Unwired> PendingSessions::take_unwired() {
  std::lock_guard g(mutex_);
  std::vector<Unwired> out;
  std::erase_if(entries_, [&](Entry& e) {
    if (!e.wired) out.push_back({e.session_id, std::move(e.audio)});
    return !e.wired;
  });
  return out;
}

void PendingSessions::answered_with_error(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  failed_ = session_id;
}

std::vector<std::uint64_t> PendingSessions::finalize_dropped(std::vector<std::uint64_t> session_ids) {
  std::lock_guard g(mutex_);
  if (failed_) std::erase(session_ids, *failed_);
  if (reader_reported_) return session_ids;
  owed_stops_.insert(owed_stops_.end(), session_ids.begin(), session_ids.end());
  return {};
}

std::vector<std::uint64_t> PendingSessions::take_owed_stops() {
  std::lock_guard g(mutex_);
  reader_reported_ = true;
  if (failed_) std::erase(owed_stops_, *failed_);
  return std::exchange(owed_stops_, {});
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
