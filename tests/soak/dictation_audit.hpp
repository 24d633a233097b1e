#pragma once
// The reckoning of dictations, from what the pages heard and what the speech service received. Pure data in,
// problems out, so the rules are tested without a dictation.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// A dictation's "vt:state" events, one letter each: b starting, l listening, s stopped, e error. The
// orders a dictation can end with:
//   bls   released (or held past the watchdog), its end answered by the service
//   be    a start that failed
//   bss   released before it was listening, then its end answered by the service
//   bse   released before it was listening, then its start's connect failed
//   bles  an error (its third connection lost, a service error, no end in time), then its end
//   bses  released before it was listening, then an error, then its end
// Nothing else, which rules out a second start, a late "listening", a dictation that never ended, two
// ends from one source, and a dictation lost without an error. Says what is wrong, if anything.
std::optional<std::string> audit_dictation_states(std::string_view seen);

// How a dictation's words came out. The pages take a bare "stopped" for success, and a dictation ends so only
// once the service has answered its end, which the soak's service does with a word, whatever it heard: one
// that ended without an error and without words was lost.
enum class Words { Heard, Failed, Lost };
Words audit_words(std::string_view seen, bool words_before_end);

// How many connections each dictation had, from the key the start message of each connection carried: a press
// with a key of its own (`own_prefix` and its number) names every connection of its dictation, replays
// included. A dictation may have at most three.
struct ConnectionCounts {
  std::array<std::size_t, 4> dictations{};  // with one, two, three, and more than three connections
  std::size_t shared = 0;                   // connections on a key that names no press
};
ConnectionCounts count_connections(const std::vector<std::string>& keys, std::string_view own_prefix);

// The buffers the dictation microphone was fed while one dictation could capture: from the first buffer not
// yet fed when its press came to the first not yet begun when its release returned.
struct CaptureWindow {
  std::uint32_t from;
  std::uint32_t to;
};

// Every chunk the service received for dictations (by the number of its first buffer) was captured inside
// some dictation's window: none comes from a microphone left running after its release.
std::vector<std::string> audit_dictation_audio(const std::vector<std::uint32_t>& chunks,
                                               std::vector<CaptureWindow> windows);

// The buffers from `from` to `to` (the last one aside, whose chunk the release may have cut short) that none
// of `chunks` holds; a chunk, named by the number of its first buffer, holds that buffer and the next.
std::vector<std::uint32_t> missing_buffers(std::vector<std::uint32_t> chunks, std::uint32_t from, std::uint32_t to);

}  // namespace soak
