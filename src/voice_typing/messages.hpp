#pragma once
// Voice typing's reader of the speech service's messages, and the "vt:transcript" payload.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace voice_typing {

struct SonioxToken {
  std::string text;
  bool is_final = false;
  std::optional<std::string> language;
};

struct SonioxResponse {
  std::vector<SonioxToken> tokens;
  // An unsigned 32-bit integer or a string, as the service sends it, in its text form.
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

// One text frame; the error is the reader's description.
util::Result<SonioxResponse> read_response(std::string_view text);

struct VtTranscriptEvent {
  std::string text;
  bool is_final = false;
  std::optional<std::string> language;
  std::uint64_t session_id = 0;
  bool operator==(const VtTranscriptEvent&) const = default;
};

// {text, is_final, language, session_id}, `language` null when absent.
nlohmann::ordered_json to_json(const VtTranscriptEvent& e);

}  // namespace voice_typing
