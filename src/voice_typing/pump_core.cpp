/*
 * Works out what the sending half of a connection should do and returns it as ordered batches of
 * actions. The caller asks pick() for a source, calls the matching on_ method and carries out the
 * batch. The attached dictation changes while a batch is built, before its actions are performed.
 * A dictation is attached by the constructor or on_begin() and leaves through end_of_dictation();
 * from then on the keepalive and expiry clocks count. The exits, idle or ordered, all come
 * together in closing().
 */
#include "voice_typing/pump_core.hpp"

#include <fmt/format.h>

#include "voice_typing/state.hpp"

namespace voice_typing {

using K = PumpAction::Kind;

namespace {

PumpAction act(K kind, bool always = false) { return {kind, 0, {}, always}; }
PumpAction write(K kind, std::uint64_t session_id) { return {kind, session_id, {}, false}; }
PumpAction log_line(std::string text, bool always) { return {K::Log, 0, std::move(text), always}; }

}  // namespace

PumpCore::PumpCore(std::uint64_t conn_id, std::optional<std::uint64_t> opening, Clock::time_point start,
                   std::chrono::milliseconds keepalive, std::chrono::milliseconds expiry)
    : conn_id_(conn_id),
      start_(start),
      period_(keepalive),
      expiry_(expiry),
      next_tick_(start + keepalive),
      deadline_(start + expiry),
      attached_(opening.has_value()),
      attached_session_(opening.value_or(0)) {}

PumpCore::Source PumpCore::pick(bool command_ready, bool audio_ready, Clock::time_point now) const {
  if (command_ready) return Source::Command;
  // Neither clock is consulted while a dictation is attached, so a keepalive or expiry that falls
  // due then waits until it is detached.
  if (attached_) return audio_ready ? Source::Audio : Source::None;
  // With both clocks due, the keepalive goes first; on_tick() moves next_tick_ beyond now, so the
  // following pick reaches the expiry.
  if (now >= next_tick_) return Source::Keepalive;
  if (now >= deadline_) return Source::Expiry;
  return Source::None;
}

std::optional<Clock::time_point> PumpCore::wake_at() const {
  if (attached_) return std::nullopt;
  return std::min(next_tick_, deadline_);
}

PumpActions PumpCore::on_begin(std::uint64_t session_id) {
  PumpActions out;
  if (attached_) out = finalize_attached();
  // Even after a failed write: the new dictation is then unwired, and handed on with its audio.
  out.push_back({K::AppendPending, session_id, {}, true});
  out.push_back(act(K::Attach, true));
  attached_ = true;
  attached_session_ = session_id;
  return out;
}

PumpActions PumpCore::end_of_dictation(std::string line, bool line_always) {
  // The id is taken out before it is cleared because the two writes below still have to carry it.
  const std::uint64_t session_id = std::exchange(attached_session_, 0);
  attached_ = false;
  return {write(K::WriteSilence, session_id), write(K::WriteFinalize, session_id),
          log_line(std::move(line), line_always), act(K::RestartExpiry)};
}

PumpActions PumpCore::finalize_attached() {
  // The drain has to come before the detach, which releases the receiver holding the queued
  // chunks.
  PumpActions out{write(K::DrainAudio, attached_session_), act(K::Detach, true)};
  for (auto& a : end_of_dictation(fmt::format("[VT] conn {} finalize sent", conn_id_), false)) out.push_back(std::move(a));
  return out;
}

PumpActions PumpCore::on_finalize(std::uint64_t session_id) {
  // A late finalize gives an empty batch: with 5 attached, one for 4 changes nothing.
  if (!attached_ || session_id != attached_session_) return {};
  return finalize_attached();
}

PumpActions PumpCore::on_shutdown() { return exit_sequence(); }

PumpActions PumpCore::on_chunk() { return {write(K::WriteChunk, attached_session_)}; }

PumpActions PumpCore::on_audio_closed() {
  // The source itself has ended here, so unlike finalize_attached() this batch has no drain.
  PumpActions out{act(K::Detach, true)};
  for (auto& a : end_of_dictation(fmt::format("[VT] conn {} implicit finalize (audio channel closed)", conn_id_), true))
    out.push_back(std::move(a));
  return out;
}

PumpActions PumpCore::on_tick(Clock::time_point now, bool live_transcription_running) {
  // Ticks that fell due meanwhile are skipped; the grid stays that of the start.
  const auto behind = (now - start_) / period_;
  // With a 5 s period and a tick handled 12 s after the start, behind is 2 and the next tick is at
  // 15 s, not 17 s.
  next_tick_ = start_ + (behind + 1) * period_;
  if (live_transcription_running) return idle_exit(fmt::format("[VT] conn {} yields to main recording", conn_id_));
  return {act(K::WriteKeepalive)};
}

PumpActions PumpCore::on_expiry() {
  return idle_exit(fmt::format("[VT] conn {} warm-expire after {}s idle", conn_id_, kWarmExpirySeconds));
}

PumpActions PumpCore::idle_exit(std::string line) const { return closing(K::CloseCommandsIfIdle, std::move(line)); }

PumpActions PumpCore::exit_sequence() const { return closing(K::CloseCommands, std::nullopt); }

PumpActions PumpCore::closing(K close, std::optional<std::string> line) const {
  // The commands are closed and the slot emptied before the last writes, so that a start from now on opens a
  // connection of its own instead of handing its dictation to this one.
  PumpActions out{act(close, true)};
  if (line) out.push_back(log_line(std::move(*line), true));
  // These are marked to run even after a failed write, so a broken connection still empties the
  // slot and ends its task.
  for (const K k : {K::ReleaseWarm, K::WriteEndOfAudio, K::AwaitAnswers, K::CloseSending}) out.push_back(act(k, true));
  out.push_back(log_line(fmt::format("[VT] conn {} pump exit", conn_id_), true));
  out.push_back(act(K::Exit, true));
  return out;
}

}  // namespace voice_typing
