#pragma once
// The reckoning of one live session's chunks, from the session's own records: its draft (every chunk it
// captured), the chunks the speech service received on each of its connections, and its
// `dropped_chunks`. Pure data in, problems out, so the rules are tested without a session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// What the speech service received on one connection of a session.
struct Connection {
  std::vector<std::uint32_t> chunks;  // in order
  // The session ended the connection's audio (a language switch): everything sent before arrived.
  bool ended_audio = false;
};

struct LiveAudio {
  std::vector<std::uint32_t> captured;  // chunk numbers in the draft, in order
  std::vector<Connection> received;     // the session's connections, in order
  std::uint64_t dropped = 0;            // the last `dropped_chunks` reported for the session
  // The service was told to stall a connection during the session: what went into the stalled
  // connection is lost by design, however much it was.
  bool stalled = false;
};

// Lost by design when a connection is lost: the chunk whose send failed and those written to a socket the
// service had not read yet, which can be as many as the audio queue held.
inline constexpr std::size_t kLostAtLoss = 64;
// Not sent when a session ends: at most the audio queue's 64 chunks, and what a last lost connection took.
inline constexpr std::size_t kUnsentAtEnd = 64 + kLostAtLoss;

// Every rule a session broke, as one sentence each; empty when its chunks are accounted for.
std::vector<std::string> audit_live(const LiveAudio& audio);

// Chunk numbers must rise strictly along a stream (a dictation connection, a draft): what breaks that.
std::vector<std::string> audit_order(const std::vector<std::uint32_t>& numbers, const char* what);

}  // namespace soak
