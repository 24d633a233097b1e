#include "soniox/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <random>

#include "net/endpoints.hpp"
#include "soniox/capture.hpp"
#include "soniox/connection.hpp"
#include "soniox/messages.hpp"
#include "soniox/segments.hpp"
#include "soniox/session_owner.hpp"
#include "util/diag.hpp"
#include "util/slot.hpp"

namespace soniox {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

util::Slot<SessionTimings>& timings_slot() {
  static util::Slot<SessionTimings> slot;
  return slot;
}

// Optional values in diagnostic lines: Some("x") or None, so an absent value reads differently from "".
std::string debug_form(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

enum class Next { Continue, Reconnect, End };

class Session {
 public:
  explicit Session(SessionSetup s) : s_(std::move(s)), timings_(session_timings()) {
    segments_.filler_switch = s_.fillers ? Fillers::Remove : Fillers::Keep;
    segments_.translation_target = s_.target;
    segments_.silence_flush_delay = timings_.silence_flush_delay;
    connection_.emplace(std::move(s_.connection));
    // Every source wakes the task through one shared wake-up, so a chunk costs one hand-over between
    // threads before it is sent.
    s_.audio.wake_also(wake_);
    s_.switches.wake_also(wake_);
    connection_->receiver.wake_also(wake_);
  }

  asio::awaitable<void> run() {
    std::optional<std::string> failure;
    try {
      co_await stream();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure in the transcription session";
    }
    if (failure) co_await report_error(std::move(*failure));
    co_await end();
  }

 private:
  enum Source { Audio, Connection, Switch, Keepalive, Sleep, kSources };

  asio::awaitable<void> stream() {
    timer_.emplace(co_await asio::this_coro::executor);
    session_start_ = Clock::now();
    next_tick_ = session_start_;
    for (;;) {
      Next next = co_await step();
      if (next == Next::Reconnect) next = co_await reconnect();
      if (next == Next::End) co_return;
    }
  }

  // One iteration: waits until a source is ready, then handles one, polling the sources in a cycle that
  // starts at a random one so that none has priority.
  asio::awaitable<Next> step() {
    for (;;) {
      const auto now = Clock::now();
      const auto sleep_until = segments_.silence_deadline ? std::max(*segments_.silence_deadline, now)
                                                          : now + timings_.idle_sleep;
      if (auto next = co_await poll(now, sleep_until)) co_return *next;
      arm_timer(std::min(sleep_until, next_tick_), now);
      co_await wake_->wait();
    }
  }

  // The timer wakes the task at the next keepalive tick or the end of the sleep. It is set again only
  // when that moment changes or has passed, which spares the streaming path a timer per chunk.
  void arm_timer(Clock::time_point at, Clock::time_point now) {
    if (armed_at_ && *armed_at_ == at && at > now) return;
    armed_at_ = at;
    timer_->expires_at(at);
    timer_->async_wait([wake = wake_](boost::system::error_code ec) {
      if (!ec) wake->notify();
    });
  }

  asio::awaitable<std::optional<Next>> poll(Clock::time_point now, Clock::time_point sleep_until) {
    const int first = static_cast<int>(rng_() % kSources);
    for (int i = 0; i < kSources; ++i) {
      switch (static_cast<Source>((first + i) % kSources)) {
        case Audio: {
          std::optional<AudioChunk> chunk;
          auto poll = s_.audio.try_receive(chunk);
          if (poll == util::Receiver<AudioChunk>::Poll::Empty) break;
          if (poll == util::Receiver<AudioChunk>::Poll::Closed) co_return Next::End;
          co_return co_await on_audio(*chunk);
        }
        case Connection: {
          std::optional<net::WsEvent> ev;
          auto poll = connection_->receiver.try_receive(ev);
          if (poll == util::Receiver<net::WsEvent>::Poll::Empty) break;
          co_return co_await on_connection(poll == util::Receiver<net::WsEvent>::Poll::Closed ? nullptr : &*ev, now);
        }
        case Switch: {
          std::optional<ReconnectConfig> cfg;
          auto poll = s_.switches.try_receive(cfg);
          if (poll == util::Receiver<ReconnectConfig>::Poll::Empty) break;
          if (poll == util::Receiver<ReconnectConfig>::Poll::Closed) co_return Next::End;
          co_return co_await on_switch(*cfg);
        }
        case Keepalive:
          if (now < next_tick_) break;
          co_return co_await on_tick(now);
        case Sleep:
          if (now < sleep_until) break;
          co_return co_await on_silence();
        case kSources:
          break;
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<Next> on_audio(const AudioChunk& chunk) {
    if (chunk.empty()) co_return Next::Continue;
    auto sent = co_await connection_->sender.send_binary(chunk);
    if (sent) co_return Next::Continue;
    util::diagf("[Orvane] Audio send failed, reconnecting: {}", sent.error());
    co_return Next::Reconnect;
  }

  asio::awaitable<Next> on_tick(Clock::time_point now) {
    // Ticks missed while the task was busy are skipped, not made up.
    while (next_tick_ <= now) next_tick_ += timings_.keepalive_period;
    if (!PAUSED.load(std::memory_order_relaxed)) co_return Next::Continue;
    auto sent = co_await connection_->sender.send_text(R"({"type":"keepalive"})");
    if (sent) co_return Next::Continue;
    util::diagf("[Orvane] Keepalive send failed: {}", sent.error());
    co_return Next::Reconnect;
  }

  // `ev` is null at the end of the connection's stream. The session is held throughout, so the events
  // of a message reach the pages only while this session is the current one.
  asio::awaitable<Next> on_connection(const net::WsEvent* ev, Clock::time_point now) {
    auto hold = co_await session_owner().hold();
    if (!hold.is_running(s_.mark)) co_return Next::End;
    if (!ev) co_return Next::Reconnect;
    switch (ev->kind) {
      case net::WsEvent::Kind::Error:
        util::diagf("[Orvane] WebSocket read error, reconnecting: {}", ev->data);
        co_return Next::Reconnect;
      case net::WsEvent::Kind::Close:
        co_return Next::Reconnect;
      case net::WsEvent::Kind::Binary:
      case net::WsEvent::Kind::Ping:
      case net::WsEvent::Kind::Pong:
        co_return Next::Continue;
      case net::WsEvent::Kind::Text:
        break;
    }
    auto msg = read_soniox_response(ev->data);
    if (!msg) co_return Next::Continue;
    if (msg->error_code) {
      emit_state(s_.app, "error", fmt::format("Soniox: {}", msg->error_message.value_or(*msg->error_code)));
      co_return Next::End;
    }
    if (msg->finished.value_or(false)) {
      util::diag("[Orvane] Soniox stream finished");
      co_return Next::End;
    }
    if (!msg->tokens || msg->tokens->empty()) co_return Next::Continue;
    handle_tokens(segments_, *msg->tokens, now, s_.app);
    co_return Next::Continue;
  }

  asio::awaitable<Next> on_silence() {
    auto hold = co_await session_owner().hold();
    if (!hold.is_current(s_.mark)) co_return Next::End;
    flush_on_silence(segments_, s_.app);
    co_return Next::Continue;
  }

  asio::awaitable<Next> on_switch(const ReconnectConfig& cfg) {
    util::diagf("[Orvane] Language switch requested: target={} speech={}", debug_form(cfg.target_language),
                debug_form(cfg.speech_lang));
    // The old connection is dropped right after, so failures here change nothing.
    (void)co_await connection_->sender.send_text("");
    (void)co_await connection_->sender.send_close();
    if (cfg.target_language) {
      s_.target = cfg.target_language->empty() ? std::nullopt : std::optional(translation_target_code(*cfg.target_language));
      segments_.translation_target = s_.target;
    }
    if (cfg.speech_lang) s_.hints = speech_lang_to_hints(*cfg.speech_lang);
    reset_translation_state(segments_);
    reconnect_attempts_ = 0;
    co_return Next::Reconnect;
  }

  asio::awaitable<Next> reconnect() {
    connection_.reset();
    if (++reconnect_attempts_ > kMaxReconnects) {
      co_await report_error(fmt::format("Too many reconnect attempts ({}), stopping", reconnect_attempts_));
      co_return Next::End;
    }
    segments_.time_offset_ms = timeline_offset_ms();
    auto config = build_soniox_config(s_.speech_key, s_.hints, s_.target, s_.context_terms, s_.translation_terms,
                                      s_.context_general, s_.diarization);
    auto conn = co_await connect_with_retry(net::endpoints().speech_url, kConnectAttempts);
    if (!conn) {
      co_await report_error(conn.error());
      co_return Next::End;
    }
    auto sent = co_await conn->sender.send_text(config.dump());
    if (!sent) {
      co_await report_error(fmt::format("Failed to send Soniox config: {}", sent.error()));
      co_return Next::End;
    }
    util::diagf("[Orvane] Soniox reconnected with target_language={}", debug_form(s_.target));
    connection_.emplace(std::move(*conn));
    connection_->receiver.wake_also(wake_);
    next_tick_ = Clock::now();
    co_return Next::Continue;
  }

  // Token times of a new connection start at zero; this places them on the session's timeline, which
  // leaves out paused time because paused audio never reaches the service.
  double timeline_offset_ms() const {
    using namespace std::chrono;
    const auto now = Clock::now();
    double ms = duration<double>(now - session_start_).count() * 1000.0;
    ms -= static_cast<double>(TOTAL_PAUSED_MS.load(std::memory_order_acquire));
    if (auto since = pause_start_slot().get())
      ms -= static_cast<double>(duration_cast<milliseconds>(now - *since).count());
    return ms;
  }

  // A task whose session has been replaced by a newer one stays silent.
  asio::awaitable<void> report_error(std::string message) {
    auto hold = co_await session_owner().hold();
    if (hold.is_current(s_.mark)) emit_state(s_.app, "error", message);
  }

  // The one end of every session; a task whose session has been replaced only lets go of its connection.
  asio::awaitable<void> end() {
    {
      auto hold = co_await session_owner().hold();
      if (hold.is_current(s_.mark)) {
        // A failure to emit the last segment is ignored like any other; the session still ends.
        try {
          flush_at_end(segments_, s_.app);
        } catch (...) {
        }
        hold.release(s_.mark);
        {
          auto switches = co_await reconnect_signal_slot().lock();
          switches->reset();
        }
        {
          auto audio = co_await audio_sender_slot().lock();
          audio->reset();
          mic_stream_slot().take();
          sc_stream_slot().take();
        }
        // Only now: releasing a stream waits for a capture callback in progress, which could otherwise
        // still add a chunk to the recording after the pages were told the session stopped.
        emit_state(s_.app, "stopped", std::nullopt);
      }
    }
    connection_.reset();
  }

  SessionSetup s_;
  SessionTimings timings_;
  SegmentState segments_;
  std::optional<net::WsConnection> connection_;
  std::shared_ptr<util::Wakeup> wake_ = std::make_shared<util::Wakeup>();
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_at_;
  std::uint32_t reconnect_attempts_ = 0;
  Clock::time_point session_start_;
  Clock::time_point next_tick_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

SessionTimings session_timings() { return timings_slot().get(); }
void set_session_timings(SessionTimings t) { timings_slot().put(t); }

asio::awaitable<void> session_task(SessionSetup setup) {
  Session session(std::move(setup));
  co_await session.run();
}

}  // namespace soniox
