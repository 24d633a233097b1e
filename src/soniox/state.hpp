#pragma once
// The state one live transcription session shares between its parts: flags, slots, the two queues'
// element types, and the "transcription_state" event. At most one session exists at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "util/async_mutex.hpp"
#include "util/queue.hpp"
#include "util/slot.hpp"

namespace soniox {

// 16-bit little-endian mono PCM at 16 kHz.
using AudioChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kAudioQueueCapacity = 64;
inline constexpr std::size_t kSwitchQueueCapacity = 4;

// A language switch. `target_language`: absent keeps the target, "" turns translation off.
// `speech_lang`: absent keeps the language hints.
struct ReconnectConfig {
  std::optional<std::string> target_language;
  std::optional<std::string> speech_lang;
};

// Claimed, cleared and stopped only through the session's owner (session_owner.hpp); read by anyone.
inline std::atomic<bool> RUNNING{false};
inline std::atomic<bool> PAUSED{false};
inline std::atomic<std::uint64_t> DROPPED_CHUNKS{0};
inline std::atomic<std::uint64_t> TOTAL_PAUSED_MS{0};
inline std::atomic<bool> RESET_TRANSLATION{false};

// One session's own running flag, held by its capture callbacks (see session_owner.hpp).
using RunningFlag = std::shared_ptr<const std::atomic<bool>>;

// A start fills the two sender slots and a stop or the task's end empties them, each while holding the
// session's owner, so a superseded start or task never reaches a newer session's senders.
ORVANE_ASYNC_SLOT(audio_sender_slot, std::optional<util::Sender<AudioChunk>>)
ORVANE_ASYNC_SLOT(reconnect_signal_slot, std::optional<util::Sender<ReconnectConfig>>)
ORVANE_SLOT(pause_start_slot, std::optional<std::chrono::steady_clock::time_point>)

// Emits "transcription_state" {state, message, dropped_chunks} to every window; failures, thrown ones
// included, are ignored.
void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message);

}  // namespace soniox
