#pragma once
// Strict readers of the speech service's messages for a live transcription. A message that repeats a
// key, gives a member the wrong type or has a token without `text` or `is_final` is unreadable.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace soniox {

struct SonioxToken {
  std::string text;  // with the leading space the service puts before a new word
  bool is_final = false;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
  std::optional<std::string> language;
  std::optional<std::string> translation_status;  // "translation" marks a translated token
  std::optional<std::uint32_t> speaker;
};

struct SonioxResponse {
  std::optional<std::vector<SonioxToken>> tokens;
  std::optional<bool> finished;
  std::optional<std::string> error_code;  // a whole number arrives as its decimal text
  std::optional<std::string> error_message;
};

// Reads one text frame. Unknown keys are ignored; an absent key and a null both read as absent.
util::Result<SonioxResponse> read_soniox_response(std::string_view text);

util::Result<SonioxToken> read_soniox_token(const nlohmann::json& value);

// The diarization speaker: numbers and decimal strings that fit are read, other numbers and strings
// read as absent, and booleans, arrays and objects make the token unreadable.
util::Result<std::optional<std::uint32_t>> deserialize_speaker(const nlohmann::json& value);

}  // namespace soniox
