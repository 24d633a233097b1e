#include "soniox/state.hpp"

#include <nlohmann/json.hpp>

namespace soniox {

void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message) {
  nlohmann::ordered_json payload;
  payload["state"] = state;
  payload["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  payload["dropped_chunks"] = DROPPED_CHUNKS.load(std::memory_order_relaxed);
  (void)app.emit("transcription_state", payload);
}

}  // namespace soniox
