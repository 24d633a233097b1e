/*
 * Stores state events as single letters while they arrive and judges them on request. Dictation
 * events go to the slot their session id indexes, and the audits rebuild each slot's letters into
 * a string for the rules in the dictation audit. Every method after the constructor holds the one
 * mutex for its whole run, so none may call another: the mutex is not recursive and would
 * deadlock.
 */
#include "event_log.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dictation_audit.hpp"

namespace soak {
namespace {

char code_of(std::string_view state) {
  if (state == "started" || state == "starting") return 'b';
  if (state == "listening") return 'l';
  if (state == "stopped") return 's';
  if (state == "error") return 'e';
  // No allowed order contains this letter, so a dictation with an unknown state is reported by its
  // audit.
  return '?';
}

}  // namespace

// Ids start at 1 and index directly, hence the extra slot. Slot 0 collects events that carry id 0,
// which the audit reports.
EventLog::EventLog(std::size_t live_room, std::size_t dictation_room) : dictations_(dictation_room + 1) {
  live_.reserve(live_room);
}

void EventLog::on_live_state(std::string_view state, std::uint64_t dropped, std::optional<std::uint32_t> first_chunk,
                             std::uint64_t stalls) {
  std::lock_guard g(mutex_);
  // Below capacity, `push_back` cannot reallocate; growing here would allocate during the run.
  if (live_.size() == live_.capacity()) {
    ++dropped_events_;
    return;
  }
  live_.push_back({code_of(state), dropped, first_chunk, stalls});
}

void EventLog::on_dictation_state(std::uint64_t session_id, std::string_view state) {
  std::lock_guard g(mutex_);
  if (session_id >= dictations_.size()) {
    ++dropped_events_;
    return;
  }
  auto& d = dictations_[session_id];
  if (d.count < d.states.size()) d.states[d.count] = code_of(state);
  // The count goes on past the eight letters kept. A ninth event makes it 9, and the audit reports
  // the number instead of judging a truncated order.
  ++d.count;
}

void EventLog::on_dictation_text(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  if (session_id >= dictations_.size()) {
    ++dropped_events_;
    return;
  }
  auto& d = dictations_[session_id];
  // The first text fixes the value, since the count never falls: words after `bl` give 2, and
  // later text cannot lower it.
  d.first_words_at = std::min(d.first_words_at, d.count);
}

std::vector<LiveState> EventLog::live_states() const {
  std::lock_guard g(mutex_);
  return live_;
}

bool EventLog::dictations_finished(std::uint64_t last) const {
  std::lock_guard g(mutex_);
  // Ids beyond the reserved room are not waited for, because their events are not kept.
  for (std::uint64_t id = 1; id <= last && id < dictations_.size(); ++id) {
    const auto& d = dictations_[id];
    const auto end = d.states.begin() + static_cast<std::ptrdiff_t>(std::min(d.count, d.states.size()));
    // The first `s` or `e` is enough, so more events may still follow: `ble` counts as finished
    // before its final `s`.
    if (std::find_if(d.states.begin(), end, [](char c) { return c == 's' || c == 'e'; }) == end) return false;
  }
  return true;
}

std::vector<std::string> EventLog::audit_dictations(std::uint64_t first, std::uint64_t last) const {
  std::lock_guard g(mutex_);
  std::vector<std::string> problems;
  if (dictations_[0].count != 0) problems.push_back("a \"vt:state\" event carried session id 0");
  for (std::uint64_t id = 1; id < dictations_.size(); ++id) {
    const auto& d = dictations_[id];
    const std::string seen(d.states.begin(),
                           d.states.begin() + static_cast<std::ptrdiff_t>(std::min(d.count, d.states.size())));
    // Ids past `last` should have no events at all, while those before `first` are skipped without
    // a check.
    if (id > last) {
      if (d.count != 0) problems.push_back(fmt::format("dictation {} was never started but got \"{}\"", id, seen));
      continue;
    }
    if (id < first) continue;
    if (d.count > d.states.size()) {
      problems.push_back(fmt::format("dictation {}: {} events", id, d.count));
    } else if (auto problem = audit_dictation_states(seen)) {
      problems.push_back(fmt::format("dictation {}: {}", id, *problem));
    }
  }
  return problems;
}

EventLog::WordsAudit EventLog::audit_words(std::uint64_t first, std::uint64_t last) const {
  std::lock_guard g(mutex_);
  WordsAudit out;
  for (std::uint64_t id = first; id <= last && id < dictations_.size(); ++id) {
    const auto& d = dictations_[id];
    const std::string seen(d.states.begin(),
                           d.states.begin() + static_cast<std::ptrdiff_t>(std::min(d.count, d.states.size())));
    // Words must precede the last event: in `bls`, words at 2 count and words at 3 do not. With no
    // words the value stays at the maximum and the test is false. The `soak::` is needed because
    // this member hides the free function.
    const auto words = soak::audit_words(seen, d.first_words_at < d.count);
    ++out.counts[static_cast<std::size_t>(words)];
    if (words == Words::Lost)
      out.problems.push_back(fmt::format("dictation {} ended \"{}\" without an error and without its words", id, seen));
  }
  return out;
}

bool EventLog::failed(std::uint64_t id) const {
  std::lock_guard g(mutex_);
  // An id outside the reserved room gives false, the same answer as a dictation without an error.
  if (id >= dictations_.size()) return false;
  const auto& d = dictations_[id];
  const auto end = d.states.begin() + static_cast<std::ptrdiff_t>(std::min(d.count, d.states.size()));
  return std::find(d.states.begin(), end, 'e') != end;
}

std::size_t EventLog::dropped_events() const {
  std::lock_guard g(mutex_);
  return dropped_events_;
}

}  // namespace soak
