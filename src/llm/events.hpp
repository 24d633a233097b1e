#pragma once
// The assistant's events, "llm_chunk" and "llm_error", sent to every window.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "llm/sse.hpp"
#include "shell/app.hpp"

namespace llm {

// A text piece has `done` false; the end marker has an empty `delta` and `done` true.
struct LlmChunkEvent {
  std::string delta;
  bool done = false;
};

struct LlmErrorEvent {
  std::string error;
};

nlohmann::ordered_json to_json(const LlmChunkEvent& e);
nlohmann::ordered_json to_json(const LlmErrorEvent& e);

// Emits the event; a failure to emit is ignored.
void emit(const shell::AppHandle& app, const StreamEvent& event);
void emit_error(const shell::AppHandle& app, std::string_view message);
void emit_end_marker(const shell::AppHandle& app);

}  // namespace llm
