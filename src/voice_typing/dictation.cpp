#include "voice_typing/dictation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "voice_typing/warm_conn.hpp"

namespace voice_typing {

namespace asio = boost::asio;

// Wakes every waiter once: closing the channel completes every receive, those to come included.
class Dictation::Signal {
 public:
  void fire() { channel_.close(); }
  asio::awaitable<void> wait() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_{asio::system_executor(), 0};
};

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
  ends_owed_.push_back(id_);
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

Dictation::Handover Dictation::hand_over(const shell::AppHandle& app, std::uint64_t session_id, std::uint64_t conn_id,
                                         const std::function<util::SendStatus()>& send) {
  std::lock_guard g(mutex_);
  const util::SendStatus sent = send();
  if (sent != util::SendStatus::Sent) return {sent, false};
  return {sent, handed_locked(app, session_id, conn_id)};
}

bool Dictation::handed(const shell::AppHandle& app, std::uint64_t session_id, std::uint64_t conn_id) {
  std::lock_guard g(mutex_);
  return handed_locked(app, session_id, conn_id);
}

bool Dictation::handed_locked(const shell::AppHandle& app, std::uint64_t session_id, std::uint64_t conn_id) {
  if (session_id != id_ || phase_ != Phase::Starting) return false;
  phase_ = Phase::Listening;
  conn_id_ = conn_id;
  emit_state_unlocked(app, "listening", std::nullopt, session_id);
  return true;
}

Dictation::Capture Dictation::take_locked() {
  phase_ = Phase::Stopping;
  VT_RUNNING.store(false);
  if (auto flag = std::exchange(vt_session_running_slot_, nullptr)) flag->store(false);
  return Capture{std::exchange(vt_stream_slot_, std::nullopt), std::exchange(vt_audio_tx_slot_, std::nullopt)};
}

std::optional<Dictation::Stopped> Dictation::stop(std::optional<std::uint64_t> only) {
  std::lock_guard g(mutex_);
  if (!running() || (only && *only != id_)) return std::nullopt;
  Stopped out{id_, {}, phase_ == Phase::Listening, std::nullopt, std::nullopt};
  out.capture = take_locked();
  if (!out.listening) return out;
  // Offered before the stream is released, which may wait for a capture callback in progress: from here on
  // any `Begin` comes after it.
  out.connection = vt_warm_conn_slot().sender_of(conn_id_);
  if (out.connection) out.finalize = out.connection->try_send(Finalize{});
  if (out.finalize != util::SendStatus::Full) {
    out.connection.reset();
    end_queued_locked(id_);
  }
  return out;
}

std::optional<Dictation::Capture> Dictation::cleanup(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  if (session_id != id_ || !running()) return std::nullopt;
  const bool listening = phase_ == Phase::Listening;
  auto capture = take_locked();
  // A start that failed still owes its end itself; a connection that failed needs none.
  if (listening) end_queued_locked(session_id);
  return capture;
}

asio::awaitable<void> Dictation::older_ends_queued(std::uint64_t session_id) {
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard g(mutex_);
      if (std::none_of(ends_owed_.begin(), ends_owed_.end(), [&](std::uint64_t id) { return id < session_id; }))
        co_return;
      if (!ends_changed_) ends_changed_ = std::make_shared<Signal>();
      changed = ends_changed_;
    }
    co_await changed->wait();
  }
}

void Dictation::end_queued(std::uint64_t session_id) {
  std::lock_guard g(mutex_);
  end_queued_locked(session_id);
}

void Dictation::end_queued_locked(std::uint64_t session_id) {
  if (std::erase(ends_owed_, session_id) == 0) return;
  if (auto changed = std::exchange(ends_changed_, nullptr)) changed->fire();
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
