#pragma once
// The state events the soak keeps while it runs. Room is reserved up front, before the memory baseline
// is taken, so keeping an event allocates nothing; events past that room are only counted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation_audit.hpp"

namespace soak {

// One "transcription_state" event with what the session's own records said at that moment.
struct LiveState {
  char state;                                // 'b' started, 'e' error, 's' stopped
  std::uint64_t dropped;                     // its `dropped_chunks`
  std::optional<std::uint32_t> first_chunk;  // the first chunk of the session recording, if any
  std::uint64_t stalls;                      // stalls asked of the speech service so far
};

class EventLog {
 public:
  EventLog(std::size_t live_room, std::size_t dictation_room);

  void on_live_state(std::string_view state, std::uint64_t dropped, std::optional<std::uint32_t> first_chunk,
                     std::uint64_t stalls);
  void on_dictation_state(std::uint64_t session_id, std::string_view state);
  // A "vt:transcript" event of that dictation: some of its words.
  void on_dictation_text(std::uint64_t session_id);

  std::vector<LiveState> live_states() const;
  // Every dictation from 1 to `last` began with "starting" and got "stopped" or "error".
  bool dictations_finished(std::uint64_t last) const;
  // Dictations `first` to `last` each ended in an order a dictation can end with (dictation_audit.hpp), and
  // no event names a dictation outside 1 to `last`.
  std::vector<std::string> audit_dictations(std::uint64_t first, std::uint64_t last) const;
  // How the words of dictations `first` to `last` came out (dictation_audit.hpp): the problem of each dictation
  // lost, and the counts of each outcome.
  struct WordsAudit {
    std::vector<std::string> problems;
    std::array<std::size_t, 3> counts{};  // by `Words`
  };
  WordsAudit audit_words(std::uint64_t first, std::uint64_t last) const;
  // Whether dictation `id` reported "error".
  bool failed(std::uint64_t id) const;
  std::size_t dropped_events() const;

 private:
  struct Dictation {
    std::array<char, 8> states{};  // 'b' starting, 'l' listening, 's' stopped, 'e' error
    std::size_t count = 0;
    // How many of its state events had come when its first words came.
    std::size_t first_words_at = std::numeric_limits<std::size_t>::max();
  };

  mutable std::mutex mutex_;
  std::vector<LiveState> live_;
  std::vector<Dictation> dictations_;  // by session id
  std::size_t dropped_events_ = 0;
};

}  // namespace soak
