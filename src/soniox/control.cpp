#include "soniox/control.hpp"

#include <fmt/format.h>
#include <variant>

#include "net/endpoints.hpp"
#include "net/device_thread.hpp"
#include "net/runtime.hpp"
#include "soniox/capture.hpp"
#include "soniox/connection.hpp"
#include "soniox/drafts.hpp"
#include "soniox/recording.hpp"
#include "soniox/session.hpp"
#include "soniox/session_owner.hpp"
#include "soniox/state.hpp"
#include "tray/tray.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"

namespace soniox {
namespace {

namespace asio = boost::asio;
using shell::CommandResult;
using Mark = SessionOwner::Mark;

// A page chunk is 60 ms (1,920 bytes); the audio queue holds 64 of them, so its size is bounded only
// if each chunk is.
constexpr std::size_t kMaxPageChunk = 1 << 20;
constexpr std::size_t kMaxPageChunkBase64 = (kMaxPageChunk / 3 + 1) * 4;
constexpr const char* kPageChunkTooLarge = "Audio chunk too large: the limit is 1 MiB (1048576 bytes)";

// A start that a stop and a newer start overtook leaves the rest to the newer session: its own page
// hears that it did not run, and the pages' events stay the newer session's.
constexpr const char* kSuperseded = "Transcription start superseded: it was stopped and a newer one started";

// The draft id of the session started last in this process.
ORVANE_SLOT(previous_draft_slot, std::optional<std::string>)

// The start's steps right after its claim, taken while the session is held.
void prepare_session(const shell::AppHandle& app, const std::optional<std::string>& draft) {
  tray::set_recording(true);
  DROPPED_CHUNKS.store(0, std::memory_order_relaxed);
  RESET_TRANSLATION.store(false, std::memory_order_release);
  PAUSED.store(false, std::memory_order_release);
  TOTAL_PAUSED_MS.store(0, std::memory_order_release);
  pause_start_slot().put(std::nullopt);
  // The page starts again with the same draft after a connection error: what was captured before the
  // error stays in the recording and the draft, and the new audio follows it.
  const auto previous = previous_draft_slot().replace(draft);
  const bool carries_on = draft && previous == draft;
  if (!carries_on) audio_buffer_slot().take();
  if (draft) open_draft_writer(app, *draft, carries_on ? DraftOpen::Append : DraftOpen::Fresh);
}

// The capture stream of one start, before it goes into its slot.
using Capture = std::variant<std::monostate, SendStream, SendSCStream>;

util::Result<Capture> start_capture(const std::string& mode, const util::Sender<AudioChunk>& audio,
                                    const RunningFlag& running, std::optional<std::string> device) {
  if (mode == "mic") {
    auto started = start_mic_capture(audio, running, std::move(device));
    if (!started) return std::move(started).take_error();
    return Capture(std::move(started->stream));
  }
  if (mode == "system") {
    auto started = start_system_capture(audio, running);
    if (!started) return std::move(started).take_error();
    return Capture(std::move(*started));
  }
  return Capture();
}

// Replaces (and so stops) any stream left in the slot.
void keep_capture(Capture capture) {
  if (auto* mic = std::get_if<SendStream>(&capture)) mic_stream_slot().put(std::move(*mic));
  if (auto* sc = std::get_if<SendSCStream>(&capture)) sc_stream_slot().put(std::move(*sc));
}

// One start after its claim. The queue's receiver and the connection live as long as the start, so a
// failure is reported before they are released. A start that finds its session replaced by a newer one
// stops there, touches nothing of that session and rejects. Its capture takes audio only while its own
// session's flag is set, so a start overtaken by a stop never records into a newer session. The device is
// opened off the strand that orders the commands: a stop is answered while the open still waits, and the
// start finds itself stopped when it returns.
class Start {
 public:
  Start(shell::Args args, shell::AppHandle app, Mark mark, RunningFlag running)
      : args_(std::move(args)), app_(std::move(app)), mark_(mark), running_(std::move(running)) {}

  // Fails with the message of the failing step.
  asio::awaitable<util::Result<void>> run() {
    std::string mode = args_.opt_str("audioMode").value_or("mic");
    if (mode == "mixed") {
      util::diag("[Orvane] Mixed mode disabled — falling back to mic only");
      mode = "mic";
    }
    util::diagf("[Orvane] Starting transcription — audio_mode={}", mode);

    auto [audio_tx, audio_rx] = util::make_queue<AudioChunk>(kAudioQueueCapacity);
    audio_rx_ = std::move(audio_rx);
    // A start stopped before its device call began opens nothing: it would release the stream at once.
    util::Result<Capture> capture = Capture();
    co_await net::on_device_thread([&] {
      if (running_->load(std::memory_order_acquire))
        capture = start_capture(mode, audio_tx, running_, args_.opt_str("deviceId"));
    });
    if (!capture) co_return std::move(capture).take_error();
    {
      auto hold = co_await session_owner().hold();
      if (!hold.is_current(mark_)) co_return util::err(kSuperseded);
      if (hold.is_running(mark_)) {
        keep_capture(std::move(*capture));
        auto slot = co_await audio_sender_slot().lock();
        *slot = std::move(audio_tx);
      }
    }
    // After a stop during the start the stream and the sender were not kept: releasing them closes the
    // queue, so the session task ends as soon as it starts.
    audio_tx.reset();
    *capture = Capture();

    auto ready = co_await fetch_token_and_connect(args_.str("apiKey"), args_.opt_str("proxyUrl"),
                                                  net::endpoints().speech_url, kConnectAttempts);
    if (!ready) co_return std::move(ready).take_error();
    auto& [speech_key, connection] = *ready;
    connection_.emplace(std::move(connection));

    const auto hints = speech_lang_to_hints(args_.opt_str("speechLang").value_or("multi"));
    std::optional<std::string> target;
    if (auto t = args_.opt_str("targetLanguage")) target = translation_target_code(*t);
    const bool diarization = args_.opt_bool("enableSpeakerDiarization").value_or(false);
    auto terms = args_.opt_strings("contextTerms").value_or(std::vector<std::string>{});
    auto pairs = args_.opt_pairs("translationTerms").value_or(shell::StringPairs{});
    auto general = args_.opt_str("contextGeneral");

    auto config = build_soniox_config(speech_key, hints, target, terms, pairs, general, diarization);
    const std::string text = config.dump();
    util::diagf("[Orvane] Soniox config payload: {} bytes", text.size());
    // A connection lost while the start message went out is a loss like any later one: the session task
    // finds it ended and reconnects with the same start message.
    auto sent = co_await connection_->sender.send_text(text);
    if (!sent && !connection_->sender.connection_lost())
      co_return util::err(fmt::format("Failed to send Soniox config: {}", sent.error()));
    if (sent) {
      config.erase("api_key");
      util::diagf("[Orvane] Soniox config sent: {}", config.dump());
    }

    auto [switch_tx, switch_rx] = util::make_queue<ReconnectConfig>(kSwitchQueueCapacity);
    {
      auto hold = co_await session_owner().hold();
      if (!hold.is_current(mark_)) co_return util::err(kSuperseded);
      emit_state(app_, "started", std::nullopt);
      if (hold.is_running(mark_)) {
        auto slot = co_await reconnect_signal_slot().lock();
        *slot = std::move(switch_tx);
      }
    }
    switch_tx.reset();

    net::spawn(session_task({.app = app_,
                             .connection = std::move(*connection_),
                             .audio = std::move(audio_rx_),
                             .switches = std::move(switch_rx),
                             .speech_key = std::move(speech_key),
                             .hints = hints,
                             .target = std::move(target),
                             .context_terms = std::move(terms),
                             .translation_terms = std::move(pairs),
                             .context_general = std::move(general),
                             .diarization = diarization,
                             .fillers = hints.size() == 1 && hints[0] == "en",
                             .mark = mark_}),
               "transcription session");
    co_return util::Result<void>{};
  }

  // A failed start gives up its claim, stops both capture streams and reports the failure to the pages,
  // unless its session has been replaced meanwhile. A system-audio stream left behind would come alive
  // with the next session and record audio the service never hears.
  asio::awaitable<void> give_up(const std::string& message) {
    auto hold = co_await session_owner().hold();
    if (!hold.is_current(mark_)) co_return;
    hold.release(mark_);
    mic_stream_slot().take();
    sc_stream_slot().take();
    emit_state(app_, "error", message);
  }

 private:
  shell::Args args_;
  shell::AppHandle app_;
  Mark mark_;
  RunningFlag running_;
  util::Receiver<AudioChunk> audio_rx_;
  std::optional<net::WsConnection> connection_;
};

}  // namespace

asio::awaitable<CommandResult> start_transcription(shell::Args args, shell::AppHandle app) {
  std::optional<Mark> mark;
  RunningFlag running;
  {
    auto hold = co_await session_owner().hold();
    mark = hold.claim();
    if (!mark) co_return util::err("Transcription already running");
    running = hold.flag(*mark);
    prepare_session(app, args.opt_str("draftId"));
  }
  Start start(std::move(args), app, *mark, std::move(running));
  auto started = co_await start.run();
  if (!started) {
    co_await start.give_up(started.error());
    co_return std::move(started).take_error();
  }
  co_return shell::null_reply();
}

asio::awaitable<CommandResult> stop_transcription(shell::Args, shell::AppHandle app) {
  auto hold = co_await session_owner().hold();
  hold.stop();
  tray::set_recording(false);
  PAUSED.store(false, std::memory_order_release);
  TOTAL_PAUSED_MS.store(0, std::memory_order_release);
  pause_start_slot().put(std::nullopt);
  {
    auto slot = co_await reconnect_signal_slot().lock();
    slot->reset();
  }
  mic_stream_slot().take();
  sc_stream_slot().take();
  {
    // Held while the draft closes and "stopped" goes out, so a new start cannot slip in between.
    auto slot = co_await audio_sender_slot().lock();
    slot->reset();
    close_draft_writer();
    emit_state(app, "stopped", std::nullopt);
  }
  co_return shell::null_reply();
}

CommandResult pause_transcription(const shell::Args&, const shell::AppHandle&) {
  if (!RUNNING.load(std::memory_order_acquire)) return util::err("Transcription not running");
  if (PAUSED.load(std::memory_order_acquire)) return shell::null_reply();
  PAUSED.store(true, std::memory_order_release);
  pause_start_slot().put(std::chrono::steady_clock::now());
  return shell::null_reply();
}

CommandResult resume_transcription(const shell::Args&, const shell::AppHandle&) {
  if (!RUNNING.load(std::memory_order_acquire)) return util::err("Transcription not running");
  if (!PAUSED.load(std::memory_order_acquire)) return shell::null_reply();
  PAUSED.store(false, std::memory_order_release);
  if (auto since = pause_start_slot().take()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since);
    TOTAL_PAUSED_MS.fetch_add(static_cast<std::uint64_t>(ms.count()), std::memory_order_acq_rel);
  }
  return shell::null_reply();
}

asio::awaitable<CommandResult> switch_translation_language(shell::Args args, shell::AppHandle) {
  if (!RUNNING.load(std::memory_order_acquire)) co_return util::err("Transcription is not running");
  std::optional<util::Sender<ReconnectConfig>> sender;
  {
    auto slot = co_await reconnect_signal_slot().lock();
    sender = *slot;
  }
  if (!sender) co_return util::err("No active transcription session");
  ReconnectConfig cfg{args.opt_str("targetLanguage"), args.opt_str("speechLang")};
  if (!co_await sender->send(std::move(cfg))) co_return util::err("Session channel closed");
  co_return shell::null_reply();
}

asio::awaitable<CommandResult> send_audio_chunk(shell::Args args, shell::AppHandle) {
  if (!RUNNING.load(std::memory_order_acquire)) co_return util::err("Transcription is not running");
  const std::string b64 = args.str("chunkB64");
  if (b64.empty()) co_return shell::null_reply();
  // Text that long cannot decode to an allowed chunk, so it is refused before it is decoded.
  if (b64.size() > kMaxPageChunkBase64) co_return util::err(kPageChunkTooLarge);
  auto bytes = util::base64_decode(b64);
  if (!bytes) co_return util::err(fmt::format("Base64 decode error: {}", bytes.error()));
  if (bytes->size() > kMaxPageChunk) co_return util::err(kPageChunkTooLarge);
  std::optional<util::Sender<AudioChunk>> sender;
  {
    auto slot = co_await audio_sender_slot().lock();
    sender = *slot;
  }
  if (!sender) co_return util::err("Audio channel unavailable");
  switch (sender->try_send(std::move(*bytes))) {
    case util::SendStatus::Sent:
      break;
    case util::SendStatus::Full:
      DROPPED_CHUNKS.fetch_add(1, std::memory_order_relaxed);
      break;
    case util::SendStatus::Closed:
      co_return util::err("Audio channel closed");
  }
  co_return shell::null_reply();
}

CommandResult reset_translation_accumulator(const shell::Args&, const shell::AppHandle&) {
  RESET_TRANSLATION.store(true, std::memory_order_release);
  return shell::null_reply();
}

}  // namespace soniox
