/*
 * Turns each item received on a connection into a list of actions for the caller. on_event() sorts
 * the items, and on_text() parses a message and gathers its tokens into final and partial text for
 * the oldest pending dictation. The pending queue is shared, so its front is read anew wherever a
 * decision depends on it. End of stream, a read error, a close and a service error all finish
 * through exit_sequence().
 */
#include "voice_typing/reader_core.hpp"

#include <fmt/format.h>

namespace voice_typing {
namespace {

using K = ReaderAction::Kind;

ReaderAction log(std::string text) { return {.kind = K::Log, .text = std::move(text)}; }

ReaderAction state(std::string name, std::optional<std::string> message, std::uint64_t session_id) {
  return {.kind = K::State, .state = std::move(name), .message = std::move(message), .session_id = session_id};
}

ReaderAction transcript(std::string text, bool is_final, const std::optional<std::string>& language,
                        std::uint64_t session_id) {
  return {.kind = K::Transcript, .transcript = {std::move(text), is_final, language, session_id}};
}

void append(ReaderActions& to, ReaderActions more) {
  for (auto& a : more) to.push_back(std::move(a));
}

}  // namespace

ReaderCore::ReaderCore(std::uint64_t conn_id, std::shared_ptr<PendingSessions> pending)
    : conn_id_(conn_id), pending_(std::move(pending)) {}

ReaderActions ReaderCore::on_event(const net::WsEvent* event, std::optional<std::uint64_t> capturing) {
  if (!event) return exit_sequence();
  switch (event->kind) {
    case net::WsEvent::Kind::Error: {
      ReaderActions out{log(fmt::format("[VT] WS read error: {}", event->data))};
      append(out, exit_sequence());
      return out;
    }
    case net::WsEvent::Kind::Close:
      return exit_sequence();
    case net::WsEvent::Kind::Text:
      return on_text(event->data, capturing);
    case net::WsEvent::Kind::Binary:
    case net::WsEvent::Kind::Ping:
    case net::WsEvent::Kind::Pong:
      break;
  }
  return {};
}

ReaderActions ReaderCore::on_text(const std::string& text, std::optional<std::uint64_t> capturing) {
  auto message = read_response(text);
  // An unreadable message costs one log line; no exit is added, so the reader goes on with the
  // next item.
  if (!message) return {log(fmt::format("[VT] parse error: {} — body: {}", message.error(), text))};

  if (message->error_code) {
    const std::string& code = *message->error_code;
    const std::string reason = message->error_message.value_or("unknown");
    ReaderActions out{log(fmt::format("[VT] conn {} Soniox error {}: {}", conn_id_, code, reason))};
    if (auto front = pending_->front()) {
      // The service has answered for it: it is reported here, never handed on.
      (void)pending_->wire(*front);
      pending_->answered_with_error(*front);
      // Both sides are optionals and front holds a value here, so an absent capturing id cannot
      // match. The microphone is left alone when it belongs to a newer dictation.
      if (capturing == front) out.push_back({.kind = K::CleanupMic, .session_id = *front});
      out.push_back(state("error", fmt::format("Soniox error {}: {}", code, reason), *front));
    }
    append(out, exit_sequence());
    return out;
  }

  ReaderActions out;
  // Text gathers across tokens and is cut at each "<fin>". With 4 and 5 pending, final "Hi",
  // "<fin>", final "Yo" reports "Hi" and "stopped" for 4, then "Yo" for 5.
  std::string final_text, partial_text;
  std::optional<std::string> language;
  for (auto& token : message->tokens) {
    if (token.text == "<fin>") {
      if (auto front = pending_->front()) {
        // The exchange leaves final_text empty, so tokens after the marker start afresh for the
        // next dictation.
        if (!final_text.empty()) out.push_back(transcript(std::exchange(final_text, {}), true, language, *front));
        partial_text.clear();
        out.push_back(log(fmt::format("[VT] conn {} <fin> → session {} complete", conn_id_, *front)));
        out.push_back(state("stopped", std::nullopt, *front));
        pending_->pop_front();
      } else {
        // With nobody pending, the text before the marker is discarded here and does not count in
        // the orphan log below.
        final_text.clear();
        partial_text.clear();
      }
      continue;
    }
    // Markers and empty tokens are passed over before the language is read, so they cannot change
    // it.
    if (token.text == "<end>" || token.text.empty()) continue;
    if (token.language) language = token.language;
    (token.is_final ? final_text : partial_text) += token.text;
  }
  auto front = pending_->front();
  if (!front) {
    if (!final_text.empty() || !partial_text.empty())
      out.push_back(log(fmt::format("[VT] conn {} dropped {} orphan token chars", conn_id_,
                                    final_text.size() + partial_text.size())));
    return out;
  }
  // The list may already hold the actions of a "<fin>" met above, so it is returned as it is, not
  // emptied.
  if (final_text.empty() && partial_text.empty()) return out;
  // Text came back for it, so it reached the service: a lost connection reports it rather than hand it on.
  (void)pending_->wire(*front);
  // Final text goes out before the partial text that follows it in speech.
  if (!final_text.empty()) out.push_back(transcript(std::move(final_text), true, language, *front));
  if (!partial_text.empty()) out.push_back(transcript(std::move(partial_text), false, language, *front));
  return out;
}

ReaderActions ReaderCore::exit_sequence() {
  ReaderActions out;
  // A dictation of which nothing reached the connection is the pump's to hand on.
  for (const auto id : pending_->take_wired()) out.push_back(state("stopped", std::nullopt, id));
  out.push_back({.kind = K::ReleaseWarm});
  out.push_back(log(fmt::format("[VT] conn {} read exit", conn_id_)));
  // Exit stands last because the actions are performed in order and the task ends with it.
  out.push_back({.kind = K::Exit});
  return out;
}

}  // namespace voice_typing
