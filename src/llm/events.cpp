/*
 * Turns the stream's events into the JSON payloads the pages receive. Text pieces and the end
 * marker share one event name and are told apart by "done", while errors have their own.
 */
#include "llm/events.hpp"

namespace llm {

using nlohmann::ordered_json;

ordered_json to_json(const LlmChunkEvent& e) {
  ordered_json j;
  j["delta"] = e.delta;
  j["done"] = e.done;
  return j;
}

ordered_json to_json(const LlmErrorEvent& e) {
  ordered_json j;
  j["error"] = e.error;
  return j;
}

void emit(const shell::AppHandle& app, const StreamEvent& event) {
  switch (event.kind) {
    case StreamEvent::Kind::Chunk:
      (void)app.emit("llm_chunk", to_json(LlmChunkEvent{event.text, false}));
      return;
    case StreamEvent::Kind::Error:
      return emit_error(app, event.text);
    // The event's text is ignored here, so the marker's delta is empty whatever the event holds.
    case StreamEvent::Kind::Done:
      return emit_end_marker(app);
  }
}

void emit_error(const shell::AppHandle& app, std::string_view message) {
  (void)app.emit("llm_error", to_json(LlmErrorEvent{std::string(message)}));
}

void emit_end_marker(const shell::AppHandle& app) { (void)app.emit("llm_chunk", to_json(LlmChunkEvent{{}, true})); }

}  // namespace llm
