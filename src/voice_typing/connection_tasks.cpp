#include "voice_typing/connection_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "soniox/state.hpp"
#include "util/diag.hpp"
#include "voice_typing/dictation.hpp"
#include "voice_typing/microphone.hpp"
#include "voice_typing/pump_core.hpp"
#include "voice_typing/reader_core.hpp"
#include "voice_typing/warm_conn.hpp"

namespace voice_typing {
namespace {

namespace asio = boost::asio;

// 200 ms of silence: 3,200 zero samples.
constexpr std::array<std::uint8_t, 6400> kSilence{};
constexpr std::string_view kFinalizeFrame = R"({"type":"finalize"})";
constexpr std::string_view kKeepaliveFrame = R"({"type":"keepalive"})";

bool live_transcription_running() { return soniox::RUNNING.load(std::memory_order_acquire); }

class Pump {
 public:
  Pump(net::WsSender sender, AudioSource audio, util::Receiver<ConnCmd> commands,
       std::shared_ptr<PendingSessions> pending, std::uint64_t conn_id)
      : sender_(std::move(sender)),
        attached_(std::move(audio)),
        commands_(std::move(commands)),
        pending_(std::move(pending)),
        conn_id_(conn_id) {
    const auto timings = vt_timings();
    core_.emplace(conn_id_, Clock::now(), timings.keepalive, timings.warm_expiry);
    commands_.wake_also(wake_);
    if (attached_) attached_->wake_also(wake_);
  }

  asio::awaitable<void> run() {
    timer_.emplace(co_await asio::this_coro::executor);
    for (;;) {
      // NOTE: no co_await inside a conditional expression: g++ 12 destroys its result twice.
      PumpActions actions;
      if (core_->failed())
        actions = core_->exit_sequence();
      else
        actions = co_await next();
      if (co_await perform(actions)) break;
    }
  }

 private:
  // Waits until a source is ready and returns the core's actions for it; the command receiver is looked
  // at first, so a waiting command always wins.
  asio::awaitable<PumpActions> next() {
    for (;;) {
      const auto now = Clock::now();
      std::optional<ConnCmd> command;
      const auto command_poll = commands_.try_receive(command);
      const bool command_ready = command_poll != util::Receiver<ConnCmd>::Poll::Empty;
      auto audio_poll = util::Receiver<AudioChunk>::Poll::Empty;
      if (!command_ready && attached_) audio_poll = attached_->try_receive(chunk_);
      switch (core_->pick(command_ready, audio_poll != util::Receiver<AudioChunk>::Poll::Empty, now)) {
        case PumpCore::Source::Command:
          co_return on_command(command);
        case PumpCore::Source::Audio:
          co_return audio_poll == util::Receiver<AudioChunk>::Poll::Item ? core_->on_chunk() : core_->on_audio_closed();
        case PumpCore::Source::Keepalive:
          co_return core_->on_tick(now, live_transcription_running());
        case PumpCore::Source::Expiry:
          co_return core_->on_expiry();
        case PumpCore::Source::None:
          break;
      }
      arm_timer(core_->wake_at());
      co_await wake_->wait();
    }
  }

  // nullopt: the command queue has closed.
  PumpActions on_command(std::optional<ConnCmd>& command) {
    if (!command) return core_->on_shutdown();
    if (auto* begin = std::get_if<Begin>(&*command)) {
      incoming_ = std::move(begin->audio);
      return core_->on_begin(begin->session_id);
    }
    if (std::holds_alternative<Finalize>(*command)) return core_->on_finalize();
    return core_->on_shutdown();
  }

  void arm_timer(std::optional<Clock::time_point> at) {
    if (at == armed_at_) return;
    armed_at_ = at;
    timer_->cancel();
    if (!at) return;
    timer_->expires_at(*at);
    timer_->async_wait([wake = wake_](boost::system::error_code ec) {
      if (!ec) wake->notify();
    });
  }

  // Performs one batch; true once the task is to end.
  asio::awaitable<bool> perform(const PumpActions& actions) {
    using K = PumpAction::Kind;
    bool batch_failed = false;
    for (const auto& a : actions) {
      if (batch_failed && !a.always) continue;
      bool written = true;
      switch (a.kind) {
        case K::AppendPending:
          pending_->push_back(a.session_id);
          break;
        case K::DropAudio:
        case K::Detach:
          attached_.reset();
          break;
        case K::Attach:
          attached_ = std::move(incoming_);
          if (attached_) attached_->wake_also(wake_);
          break;
        case K::WriteChunk:
          if (chunk_) written = (co_await sender_.send_binary(*chunk_)).ok();
          chunk_.reset();
          break;
        case K::DrainAudio:
          written = co_await drain();
          break;
        case K::WriteSilence:
          written = (co_await sender_.send_binary(kSilence)).ok();
          break;
        case K::WriteFinalize:
          written = (co_await sender_.send_text(kFinalizeFrame)).ok();
          break;
        case K::WriteKeepalive:
          written = (co_await sender_.send_text(kKeepaliveFrame)).ok();
          break;
        case K::CloseCommands:
          commands_.close();
          break;
        case K::CloseCommandsIfIdle:
          // A command came after the pump found none: take it rather than end.
          if (!commands_.try_close()) co_return false;
          break;
        case K::WriteEndOfAudio:
          (void)co_await sender_.send_text("");
          break;
        case K::CloseSending:
          (void)co_await sender_.send_close();
          break;
        case K::ReleaseWarm:
          vt_warm_conn_slot().release(conn_id_);
          break;
        case K::Log:
          util::diag(a.text);
          break;
        case K::RestartExpiry:
          core_->restart_expiry(Clock::now());
          break;
        case K::Exit:
          co_return true;
      }
      if (!written) {
        core_->write_failed();
        batch_failed = true;
      }
    }
    co_return false;
  }

  // Every chunk already queued, without waiting for more; false at the first failed write.
  asio::awaitable<bool> drain() {
    if (!attached_) co_return true;
    std::optional<AudioChunk> chunk;
    while (attached_->try_receive(chunk) == util::Receiver<AudioChunk>::Poll::Item) {
      if (!(co_await sender_.send_binary(*chunk)).ok()) co_return false;
    }
    co_return true;
  }

  net::WsSender sender_;
  AudioSource attached_;
  AudioSource incoming_;
  util::Receiver<ConnCmd> commands_;
  std::shared_ptr<PendingSessions> pending_;
  std::uint64_t conn_id_;
  std::optional<PumpCore> core_;
  std::optional<AudioChunk> chunk_;
  std::shared_ptr<util::Wakeup> wake_ = std::make_shared<util::Wakeup>();
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_at_;
};

}  // namespace

asio::awaitable<void> pump_task(net::WsSender sender, AudioSource audio, util::Receiver<ConnCmd> commands,
                                std::shared_ptr<PendingSessions> pending, std::uint64_t conn_id) {
  Pump pump(std::move(sender), std::move(audio), std::move(commands), std::move(pending), conn_id);
  co_await pump.run();
}

asio::awaitable<void> reader_task(shell::AppHandle app, std::shared_ptr<PendingSessions> pending,
                                  net::WsReceiver receiver, std::uint64_t conn_id) {
  using K = ReaderAction::Kind;
  ReaderCore core(conn_id, std::move(pending));
  for (;;) {
    auto event = co_await receiver.receive();
    for (const auto& a : core.on_event(event ? &*event : nullptr, dictation().capturing())) {
      switch (a.kind) {
        case K::Transcript:
          dictation().emit_transcript(app, a.transcript);
          break;
        case K::State:
          emit_state(app, a.state, a.message, a.session_id);
          break;
        case K::CleanupMic:
          // Only while that dictation still captures: a stop and a newer start may have come meanwhile.
          cleanup_mic(a.session_id);
          break;
        case K::Log:
          util::diag(a.text);
          break;
        case K::ReleaseWarm:
          vt_warm_conn_slot().release(conn_id);
          break;
        case K::Exit:
          co_return;
      }
    }
  }
}

}  // namespace voice_typing
