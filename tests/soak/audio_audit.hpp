#pragma once
// The reckoning of one live session's chunks, from the session's own records: its draft (every chunk it
// captured), the chunks the speech service received on its connections, and its `dropped_chunks`. Pure
// data in, problems out, so the rules are tested without a session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct LiveAudio {
  std::vector<std::uint32_t> captured;  // chunk numbers in the draft, in order
  std::vector<std::uint32_t> received;  // chunk numbers the service received, in order
  std::uint64_t dropped = 0;            // the last `dropped_chunks` reported for the session
  // A connection of the session was replaced or a peer fault fell within its life: chunks in flight on
  // the lost connection, and the one whose send failed, are lost by design and not counted.
  bool disturbed = false;
};

// The chunks still queued when a session ends are not sent: at most the queue's 64, plus a few that
// were written to a socket the service had not read when the connection went.
inline constexpr std::size_t kUnsentAtEnd = 64 + 8;

// Every rule a session broke, as one sentence each; empty when its chunks are accounted for.
std::vector<std::string> audit_live(const LiveAudio& audio);

// Chunk numbers must rise strictly along a stream (a dictation connection, a draft): what breaks that.
std::vector<std::string> audit_order(const std::vector<std::uint32_t>& numbers, const char* what);

}  // namespace soak
