#include "soniox/state.hpp"

#include <nlohmann/json.hpp>

namespace soniox {

void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message) {
  nlohmann::ordered_json payload;
  payload["state"] = state;
  payload["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  payload["dropped_chunks"] = DROPPED_CHUNKS.load(std::memory_order_relaxed);
  // A listener that throws has failed to take the event, which is ignored like any failure to emit.
  try {
    (void)app.emit("transcription_state", payload);
  } catch (...) {
  }
}

}  // namespace soniox
