#pragma once
// Transcript assembly of one live session: turns the token lists of the speech service's messages into
// "transcript", "translation" and "translation-segment" events, and decides where segments end.
//
// Within a session the n-th final "transcript" event (from 0) is segment n, and every
// "translation-segment" event names its segment by that number. The functions here do no I/O and never
// wait: the caller passes the current time and drives the silence timer from `silence_deadline`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "soniox/messages.hpp"
#include "soniox/text_tidy.hpp"
#include "soniox/transcript_events.hpp"

namespace soniox {

using SegmentClock = std::chrono::steady_clock;

// How long final text may stay open without a further message of spoken text.
inline constexpr std::chrono::milliseconds kSilenceFlushDelay{800};

// The running translation is cut back to its last `kTranslationKeepBytes` once it passes the limit.
inline constexpr std::size_t kTranslationLimitBytes = 50'000;
inline constexpr std::size_t kTranslationKeepBytes = 25'000;

struct SegmentState {
  std::string segment_text;         // final text of the open segment
  std::uint64_t segment_index = 0;  // number of final "transcript" events so far
  std::optional<std::uint32_t> last_speaker;
  std::optional<std::uint32_t> segment_speaker;
  std::vector<WordTiming> pending_words;
  std::optional<SegmentClock::time_point> silence_deadline;
  double time_offset_ms = 0;  // added to every token time; moved on at each reconnect
  std::string translation_accumulator;
  std::vector<std::string> segment_translations{std::string{}};
  // A segment has just closed and final translation still belongs to it.
  bool segment_closed_pending = false;
  Fillers filler_switch = Fillers::Keep;
  std::optional<std::string> translation_target;
  // Tests shorten this; the product keeps the default.
  std::chrono::milliseconds silence_flush_delay = kSilenceFlushDelay;
};

// Handles the tokens of one readable message that has tokens and neither an error nor the end of the
// stream. `now` is when the message arrived.
void handle_tokens(SegmentState& state, std::span<const SonioxToken> tokens, SegmentClock::time_point now,
                   const shell::AppHandle& app);

// Called when the sleep until `silence_deadline` ends; closes the open segment if the deadline is set.
void flush_on_silence(SegmentState& state, const shell::AppHandle& app);

// Called once when the session ends: emits the open segment as a final event with the latest speaker.
void flush_at_end(SegmentState& state, const shell::AppHandle& app);

// Called on a language switch. The open segment and the segment numbering carry on.
void reset_translation_state(SegmentState& state);

}  // namespace soniox
