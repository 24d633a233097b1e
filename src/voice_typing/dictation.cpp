#include "voice_typing/dictation.hpp"

#include <algorithm>

namespace voice_typing {

namespace {

// A failed emit is ignored, and so is a listener that throws: the caller (a start, a stop, a connection's
// reader) still has its own steps to finish.
void emit_guarded(const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  try {
    (void)app.emit(event, payload);
  } catch (...) {
  }
}

void emit_state_unlocked(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message,
                         std::uint64_t session_id) {
  nlohmann::ordered_json payload;
  payload["state"] = state;
  payload["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  payload["session_id"] = session_id;
  emit_guarded(app, "vt:state", payload);
}

}  // namespace

std::optional<Dictation::Claim> Dictation::claim(const shell::AppHandle& app) {
  std::lock_guard g(mutex_);
  if (running()) return std::nullopt;
  id_ += 1;
  phase_ = Phase::Starting;
  conn_id_ = 0;
  vt_session_running_slot_ = std::make_shared<std::atomic<bool>>(true);
  VT_SESSION_ID.store(id_);
  VT_RUNNING.store(true);
  emit_state_unlocked(app, "starting", std::nullopt, id_);
  return Claim{id_, vt_session_running_slot_};
}

std::optional<Dictation::Capture> Dictation::keep_capture(std::uint64_t session_id, Capture capture) {
  std::lock_guard g(mutex_);
  if (session_id != id_ || !running()) return capture;
  vt_stream_slot_ = std::move(capture.stream);
  vt_audio_tx_slot_ = std::move(capture.audio_tx);
  set_audio_rms(0.0f);
  return std::nullopt;
}

util::SendStatus Dictation::hand_over(const shell::AppHandle& app, std::uint64_t session_id, WarmConn& warm,
                                     const AudioSource& audio) {
  std::lock_guard g(mutex_);
  const util::SendStatus sent = warm.tx.try_send(Begin{session_id, audio});
  if (sent != util::SendStatus::Sent) return sent;
  // Stopped before it was handed over: what it captured is sent and finalized like any other. A full queue
  // refuses the `Finalize`, and the audio queue's closing then ends the dictation on the wire all the same.
  if (!handed_locked(app, session_id, warm)) (void)warm.tx.try_send(Finalize{session_id});
  return sent;
}

bool Dictation::opened(const shell::AppHandle& app, std::uint64_t session_id, WarmConn conn) {
  std::lock_guard g(mutex_);
  const bool listening = handed_locked(app, session_id, conn);
  // Stopped while the connection was being opened. The queue is new, so there is room.
  if (!listening) (void)conn.tx.try_send(Finalize{session_id});
  vt_warm_conn_slot().claim(std::move(conn));
  return listening;
}

void Dictation::hand_on(std::uint64_t conn_id, const std::function<std::vector<std::uint64_t>()>& collect) {
  std::lock_guard g(mutex_);
  const auto ids = collect();
  if (phase_ == Phase::Listening && conn_id_ == conn_id && std::find(ids.begin(), ids.end(), id_) != ids.end()) {
    conn_id_ = 0;
    connection_.reset();
  }
}

void Dictation::arrived(WarmConn conn) {
  std::lock_guard g(mutex_);
  if (phase_ == Phase::Listening && conn_id_ == 0) {
    conn_id_ = conn.conn_id;
    connection_ = conn.tx;
  }
  vt_warm_conn_slot().claim(std::move(conn));
}

bool Dictation::handed_locked(const shell::AppHandle& app, std::uint64_t session_id, const WarmConn& conn) {
  if (session_id != id_ || phase_ != Phase::Starting) return false;
  phase_ = Phase::Listening;
  conn_id_ = conn.conn_id;
  connection_ = conn.tx;
  emit_state_unlocked(app, "listening", std::nullopt, session_id);
  return true;
}

Dictation::Capture Dictation::take_locked() {
  phase_ = Phase::Stopping;
  connection_.reset();
  VT_RUNNING.store(false);
  if (auto flag = std::exchange(vt_session_running_slot_, nullptr)) flag->store(false);
  return Capture{std::exchange(vt_stream_slot_, std::nullopt), std::exchange(vt_audio_tx_slot_, std::nullopt)};
}

std::optional<Dictation::Stopped> Dictation::stop(std::optional<std::uint64_t> only) {
  std::lock_guard g(mutex_);
  if (!running() || (only && *only != id_)) return std::nullopt;
  Stopped out{id_, {}, phase_ == Phase::Listening, phase_ == Phase::Listening && conn_id_ == 0, std::nullopt};
  // Offered before the stream is released, which may wait for a capture callback in progress. Refused as
  // closed, the connection has ended with the dictation's audio on it.
  if (connection_) out.finalize = connection_->try_send(Finalize{id_});
  out.capture = take_locked();
  return out;
}

std::optional<Dictation::Capture> Dictation::cleanup(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  if (session_id != id_ || !running()) return std::nullopt;
  return take_locked();
}

std::optional<std::uint64_t> Dictation::capturing() const {
  std::lock_guard g(mutex_);
  if (!running()) return std::nullopt;
  return id_;
}

Dictation::Slots Dictation::slots() const {
  std::lock_guard g(mutex_);
  return {vt_session_running_slot_ != nullptr, vt_stream_slot_.has_value(), vt_audio_tx_slot_.has_value()};
}

void Dictation::emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message,
                           std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  emit_state_unlocked(app, state, message, session_id);
}

void Dictation::emit_transcript(const shell::AppHandle& app, const VtTranscriptEvent& event) {
  std::lock_guard g(mutex_);
  emit_guarded(app, "vt:transcript", to_json(event));
}

Dictation& dictation() {
  static auto* record = new Dictation;
  return *record;
}

void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message,
                std::uint64_t session_id) {
  dictation().emit_state(app, state, message, session_id);
}

}  // namespace voice_typing
