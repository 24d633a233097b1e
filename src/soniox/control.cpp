#include "soniox/control.hpp"

#include <fmt/format.h>

#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "soniox/capture.hpp"
#include "soniox/connection.hpp"
#include "soniox/drafts.hpp"
#include "soniox/recording.hpp"
#include "soniox/session.hpp"
#include "soniox/state.hpp"
#include "tray/tray.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"

namespace soniox {
namespace {

namespace asio = boost::asio;
using shell::CommandResult;

// Gives up the claim of a start that failed, unless a newer start has claimed the session since.
asio::awaitable<void> release_claim(std::uint64_t mark) {
  auto claim = co_await session_claim_lock().lock();
  if (SESSION_MARK.load(std::memory_order_acquire) == mark) RUNNING.store(false, std::memory_order_release);
}

}  // namespace

asio::awaitable<CommandResult> start_transcription(shell::Args args, shell::AppHandle app) {
  std::uint64_t mark = 0;
  {
    auto claim = co_await session_claim_lock().lock();
    bool idle = false;
    if (!RUNNING.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
      co_return util::err("Transcription already running");
    mark = SESSION_MARK.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  tray::set_recording(true);

  DROPPED_CHUNKS.store(0, std::memory_order_relaxed);
  RESET_TRANSLATION.store(false, std::memory_order_release);
  PAUSED.store(false, std::memory_order_release);
  TOTAL_PAUSED_MS.store(0, std::memory_order_release);
  pause_start_slot().put(std::nullopt);
  audio_buffer_slot().take();

  if (auto draft = args.opt_str("draftId")) open_draft_writer(app, *draft);

  std::string mode = args.opt_str("audioMode").value_or("mic");
  if (mode == "mixed") {
    util::diag("[Orvane] Mixed mode disabled — falling back to mic only");
    mode = "mic";
  }
  util::diagf("[Orvane] Starting transcription — audio_mode={}", mode);

  auto [audio_tx, audio_rx] = util::make_queue<AudioChunk>(kAudioQueueCapacity);

  std::optional<std::string> capture_error;
  if (mode == "mic") {
    auto started = start_mic_capture(audio_tx, RUNNING, args.opt_str("deviceId"));
    if (started) mic_stream_slot().put(std::move(started->stream));
    else capture_error = started.error();
  } else if (mode == "system") {
    auto started = start_system_capture(audio_tx, RUNNING);
    if (started) sc_stream_slot().put(std::move(*started));
    else capture_error = started.error();
  }
  if (capture_error) {
    co_await release_claim(mark);
    if (mode == "system") mic_stream_slot().take();
    emit_state(app, "error", *capture_error);
    co_return util::err(std::move(*capture_error));
  }

  {
    auto slot = co_await audio_sender_slot().lock();
    *slot = std::move(audio_tx);
  }

  const std::string api_key = args.str("apiKey");
  auto ready = co_await fetch_token_and_connect(api_key, args.opt_str("proxyUrl"), net::endpoints().speech_url,
                                                kConnectAttempts);
  if (!ready) {
    co_await release_claim(mark);
    mic_stream_slot().take();
    emit_state(app, "error", ready.error());
    co_return util::err(ready.error());
  }
  auto [speech_key, connection] = std::move(*ready);

  const auto hints = speech_lang_to_hints(args.opt_str("speechLang").value_or("multi"));
  std::optional<std::string> target;
  if (auto t = args.opt_str("targetLanguage")) target = translation_target_code(*t);
  const bool fillers = hints.size() == 1 && hints[0] == "en";
  const bool diarization = args.opt_bool("enableSpeakerDiarization").value_or(false);
  auto terms = args.opt_strings("contextTerms").value_or(std::vector<std::string>{});
  auto pairs = args.opt_pairs("translationTerms").value_or(shell::StringPairs{});
  auto general = args.opt_str("contextGeneral");

  auto config = build_soniox_config(speech_key, hints, target, terms, pairs, general, diarization);
  const std::string text = config.dump();
  util::diagf("[Orvane] Soniox config payload: {} bytes", text.size());

  if (auto sent = co_await connection.sender.send_text(text); !sent) {
    auto message = fmt::format("Failed to send Soniox config: {}", sent.error());
    co_await release_claim(mark);
    mic_stream_slot().take();
    emit_state(app, "error", message);
    co_return util::err(std::move(message));
  }
  config.erase("api_key");
  util::diagf("[Orvane] Soniox config sent: {}", config.dump());

  emit_state(app, "started", std::nullopt);

  auto [switch_tx, switch_rx] = util::make_queue<ReconnectConfig>(kSwitchQueueCapacity);
  {
    auto claim = co_await session_claim_lock().lock();
    // A stop and a newer start during the connect own the slot now; this session's queue stays closed.
    if (SESSION_MARK.load(std::memory_order_acquire) == mark) {
      auto slot = co_await reconnect_signal_slot().lock();
      *slot = std::move(switch_tx);
    }
  }

  SessionSetup setup{app,
                     std::move(connection),
                     std::move(audio_rx),
                     std::move(switch_rx),
                     std::move(speech_key),
                     hints,
                     target,
                     std::move(terms),
                     std::move(pairs),
                     std::move(general),
                     diarization,
                     fillers,
                     mark};
  net::spawn(session_task(std::move(setup)), "transcription session");
  co_return shell::null_reply();
}

asio::awaitable<CommandResult> stop_transcription(shell::Args, shell::AppHandle app) {
  RUNNING.store(false, std::memory_order_release);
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
  auto bytes = util::base64_decode(b64);
  if (!bytes) co_return util::err(fmt::format("Base64 decode error: {}", bytes.error()));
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
