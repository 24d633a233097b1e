#pragma once
// The reckoning of dictations, from what the pages heard and what the speech service received. Pure data in,
// problems out, so the rules are tested without a dictation.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// A dictation's "vt:state" events, one letter each: b starting, l listening, s stopped, e error. The
// orders a dictation can end with:
//   bls   released (or held past the watchdog), confirmed by the service
//   be    a start that failed
//   bss   released before its start handed it to a connection, then confirmed by the service
//   bs    the same, with the connection lost before its end was confirmed
//   bse   the same, with the connection failing to open
//   bes   the same, the release reporting after the failure
//   bses  released before its hand-over, then a service error on the connection it was handed to
//   bles  a service error, then the end of the connection
//   blss  the connection lost, then the release
//   ble   the connection lost before anything of it was written, and no new one could be opened
// Nothing else, which rules out a second start, a late "listening", a dictation that never ended, and two
// ends from one source. Says what is wrong, if anything.
std::optional<std::string> audit_dictation_states(std::string_view seen);

// A connection loss the soak caused (a close, a stall): from when it was asked for to when its effect may
// have ended a dictation whose audio had already been written.
struct Loss {
  std::chrono::steady_clock::time_point from, to;
};

// How a dictation's words came out. The pages take a bare "stopped" for success, so one that ended without an
// error must have had words before its end (the service answers every finalize with one). A connection lost
// after a dictation's audio was written ends it with "stopped" and no words, as the connection tasks report
// it; that is excused only when a loss the soak caused overlaps the dictation.
enum class Words { Heard, Failed, Excused, LostSilently };
Words audit_words(std::string_view seen, bool words_before_end, std::chrono::steady_clock::time_point began,
                  std::chrono::steady_clock::time_point ended, const std::vector<Loss>& losses);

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

}  // namespace soak
