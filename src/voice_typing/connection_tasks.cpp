#include "voice_typing/connection_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "soniox/state.hpp"
#include "util/diag.hpp"
#include "voice_typing/dictation.hpp"
#include "voice_typing/microphone.hpp"
#include "voice_typing/pump_core.hpp"
#include "voice_typing/reader_core.hpp"
#include "voice_typing/session.hpp"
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
  Pump(net::WsSender sender, std::optional<std::uint64_t> opening, AudioSource audio, util::Receiver<ConnCmd> commands,
       std::shared_ptr<PendingSessions> pending, std::uint64_t conn_id, ConnOrigin origin)
      : sender_(std::move(sender)),
        attached_(std::move(audio)),
        commands_(std::move(commands)),
        pending_(std::move(pending)),
        conn_id_(conn_id),
        origin_(std::move(origin)) {
    const auto timings = vt_timings();
    core_.emplace(conn_id_, opening, Clock::now(), timings.keepalive, timings.warm_expiry);
    commands_.wake_also(wake_);
    if (attached_) attached_->wake_also(wake_);
    pending_->wake_at_reader_end(wake_);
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
      // The connection is gone: what it still holds is handed on before anything more is taken from a queue.
      if (pending_->reader_ended()) {
        core_->write_failed();
        co_return core_->exit_sequence();
      }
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
    if (auto* finalize = std::get_if<Finalize>(&*command)) return core_->on_finalize(finalize->session_id);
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
      util::Result<void> written;
      bool wrote = false;  // a frame of `a.session_id`'s went out
      // The first frame of a dictation is not written once the connection is known to be gone: the
      // dictation is handed on whole instead.
      const bool of_dictation = a.kind == K::WriteChunk || a.kind == K::DrainAudio || a.kind == K::WriteSilence ||
                                a.kind == K::WriteFinalize;
      if (of_dictation && gone(a.session_id)) {
        core_->write_failed();
        batch_failed = true;
        continue;
      }
      switch (a.kind) {
        case K::AppendPending:
          pending_->push_back(a.session_id, incoming_);
          break;
        case K::Detach:
          attached_.reset();
          break;
        case K::Attach:
          attached_ = std::move(incoming_);
          if (attached_) attached_->wake_also(wake_);
          break;
        case K::WriteChunk:
          wrote = chunk_.has_value();
          if (chunk_) written = co_await sender_.send_binary(*chunk_);
          chunk_.reset();
          break;
        case K::DrainAudio:
          written = co_await drain(a.session_id);
          break;
        case K::WriteSilence:
          written = co_await sender_.send_binary(kSilence);
          wrote = true;
          break;
        case K::WriteFinalize:
          written = co_await sender_.send_text(kFinalizeFrame);
          wrote = true;
          break;
        case K::WriteKeepalive:
          written = co_await sender_.send_text(kKeepaliveFrame);
          break;
        case K::CloseCommands:
          hand_on_orphans();
          break;
        case K::CloseCommandsIfIdle:
          // A command came after the pump found none: take it rather than end.
          if (!commands_.try_close()) co_return false;
          break;
        case K::WriteEndOfAudio:
          (void)co_await sender_.send_text("");
          break;
        case K::AwaitAnswers:
          // Bounded by the connection's idle time-out, which ends the reader of a service that never answers.
          while (pending_->front() && !pending_->reader_ended()) co_await wake_->wait();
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
      if (written && wrote) wire(a.session_id);
      if (!written) {
        cause_ = written.error();
        core_->write_failed();
        batch_failed = true;
      }
    }
    co_return false;
  }

  // Every chunk already queued, without waiting for more; fails at the first failed write.
  asio::awaitable<util::Result<void>> drain(std::uint64_t session_id) {
    if (!attached_) co_return util::Result<void>{};
    std::optional<AudioChunk> chunk;
    while (attached_->try_receive(chunk) == util::Receiver<AudioChunk>::Poll::Item) {
      auto sent = co_await sender_.send_binary(*chunk);
      if (!sent) co_return sent;
      wire(session_id);
    }
    co_return util::Result<void>{};
  }

  // Something of `session_id` was written: from now on its connection reports it (unless the reader has just
  // ended, when it is handed on), and the rest of its frames follow.
  void wire(std::uint64_t session_id) {
    if (session_id == begun_) return;
    (void)pending_->wire(session_id);
    begun_ = session_id;
  }
  // Nothing of `session_id` has been written yet, and the connection has ended.
  bool gone(std::uint64_t session_id) const { return session_id != begun_ && pending_->reader_ended(); }

  // The end of the connection: the dictations whose `Begin` is still queued, and those of which nothing was
  // written, go to a new connection with their audio, in their order, instead of being thrown away. A
  // dictation whose audio did reach this connection, and whose `Finalize` is dropped here, is stopped.
  void hand_on_orphans() {
    std::vector<ConnCmd> orphans;
    std::vector<std::uint64_t> ids, stopped;
    dictation().hand_on(conn_id_, [&] {
      for (auto& unwired : pending_->take_unwired()) {
        ids.push_back(unwired.session_id);
        orphans.push_back(Begin{unwired.session_id, std::move(unwired.audio)});
      }
      for (auto& command : commands_.close_and_take()) {
        if (auto* begin = std::get_if<Begin>(&command)) ids.push_back(begin->session_id);
        if (auto* finalize = std::get_if<Finalize>(&command);
            finalize && std::find(ids.begin(), ids.end(), finalize->session_id) == ids.end()) {
          stopped.push_back(finalize->session_id);
          continue;
        }
        if (!std::holds_alternative<Shutdown>(command)) orphans.push_back(std::move(command));
      }
      return ids;
    });
    for (const auto id : pending_->finalize_dropped(std::move(stopped)))
      emit_state(origin_.app, "stopped", std::nullopt, id);
    if (!ids.empty()) net::spawn(hand_on_task(origin_, cause_, std::move(orphans)), "dictation hand-on");
  }

  net::WsSender sender_;
  AudioSource attached_;
  AudioSource incoming_;
  util::Receiver<ConnCmd> commands_;
  std::shared_ptr<PendingSessions> pending_;
  std::uint64_t conn_id_;
  ConnOrigin origin_;
  std::string cause_ = "the connection closed";
  std::uint64_t begun_ = 0;  // the latest dictation of which a frame was written
  std::optional<PumpCore> core_;
  std::optional<AudioChunk> chunk_;
  std::shared_ptr<util::Wakeup> wake_ = std::make_shared<util::Wakeup>();
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_at_;
};

}  // namespace

asio::awaitable<void> pump_task(net::WsSender sender, std::optional<std::uint64_t> opening, AudioSource audio,
                                util::Receiver<ConnCmd> commands, std::shared_ptr<PendingSessions> pending,
                                std::uint64_t conn_id, ConnOrigin origin) {
  Pump pump(std::move(sender), opening, std::move(audio), std::move(commands), std::move(pending), conn_id,
            std::move(origin));
  co_await pump.run();
}

asio::awaitable<void> hand_on_task(ConnOrigin origin, std::string cause, std::vector<ConnCmd> commands) {
  std::vector<std::uint64_t> ids;
  for (auto& c : commands)
    if (auto* begin = std::get_if<Begin>(&c)) ids.push_back(begin->session_id);
  const auto timings = vt_timings();
  net::WsOptions options;
  options.connect_timeout = timings.connect_limit;
  options.handshake_timeout = timings.connect_limit;
  options.idle_timeout = timings.idle;
  auto connection = co_await net::ws_connect(net::endpoints().speech_url, options);
  std::optional<std::string> failure;
  if (!connection) {
    failure = fmt::format("Soniox WS connect: {}", connection.error());
  } else {
    const std::string config = build_config(origin.speech_key, origin.lang).dump();
    if (auto sent = co_await connection->sender.send_text(config); !sent)
      failure = fmt::format("Soniox config send: {}", sent.error());
  }
  if (failure) {
    const std::string message = fmt::format("Soniox connection lost: {}; reconnect failed: {}", cause, *failure);
    for (const auto id : ids) {
      if (auto capture = dictation().cleanup(id)) release_capture(*capture);
      emit_state(origin.app, "error", message, id);
    }
    co_return;
  }

  const std::uint64_t conn_id = VT_CONN_ID.fetch_add(1) + 1;
  auto [commands_tx, commands_rx] = util::make_queue<ConnCmd>(std::max(kCommandQueueCapacity, commands.size()));
  for (auto& c : commands) (void)commands_tx.try_send(std::move(c));
  util::diagf("[VT] conn {} open (lang={}) for session {}", conn_id, origin.lang, ids.front());
  dictation().arrived(WarmConn{origin.lang, std::move(commands_tx), conn_id, ids.back()});
  auto pending = std::make_shared<PendingSessions>();
  auto app = origin.app;
  net::spawn(pump_task(std::move(connection->sender), std::nullopt, nullptr, std::move(commands_rx), pending, conn_id,
                       std::move(origin)),
             "dictation pump");
  net::spawn(reader_task(std::move(app), std::move(pending), std::move(connection->receiver), conn_id),
             "dictation reader");
}

asio::awaitable<void> reader_task(shell::AppHandle app, std::shared_ptr<PendingSessions> pending,
                                  net::WsReceiver receiver, std::uint64_t conn_id) {
  using K = ReaderAction::Kind;
  ReaderCore core(conn_id, pending);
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
          for (const auto id : pending->take_owed_stops()) emit_state(app, "stopped", std::nullopt, id);
          co_return;
      }
    }
  }
}

}  // namespace voice_typing
