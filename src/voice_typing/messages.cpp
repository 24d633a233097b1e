/*
 * Turns one text frame into a typed response, and a transcript event into its JSON payload.
 * Reading runs from strict parsing through the object check and the error code to the message and
 * the tokens, which keep their order. The first failure ends the reading and is returned as the
 * error, so a caller never sees a half-filled response.
 */
#include "voice_typing/messages.hpp"

#include "util/json_strict.hpp"

namespace voice_typing {
namespace {

util::Result<SonioxToken> read_token(const nlohmann::json& j) {
  // The record remembers a failed read, so the single `ok()` check after the three reads covers
  // them all.
  util::Record rec(j);
  SonioxToken t;
  t.text = rec.required<std::string>("text");
  t.is_final = rec.optional<bool>("is_final").value_or(false);
  t.language = rec.optional<std::string>("language");
  if (!rec.ok()) return util::err("a token must be an object with a string `text`, a boolean `is_final` and a string `language`");
  return t;
}

// The error code as an unsigned 32-bit integer or a string.
util::Result<std::optional<std::string>> read_error_code(const nlohmann::json& message) {
  // Absent and null both mean no code; the number 503 becomes "503", while -1 is an error.
  auto it = message.find("error_code");
  if (it == message.end() || it->is_null()) return std::optional<std::string>();
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  if (auto code = util::Record::convert<std::uint32_t>(*it)) return std::optional<std::string>(std::to_string(*code));
  return util::err("`error_code` must be an unsigned 32-bit integer or a string");
}

}  // namespace

util::Result<SonioxResponse> read_response(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return util::err("expected a JSON object");
  SonioxResponse r;
  auto code = read_error_code(*parsed);
  if (!code) return std::move(code).take_error();
  r.error_code = std::move(*code);
  util::Record rec(*parsed);
  r.error_message = rec.optional<std::string>("error_message");
  // Taken as raw JSON so that a wrong type gets its own error below.
  auto tokens = rec.optional<nlohmann::json>("tokens");
  if (!rec.ok()) return util::err("`error_message` must be a string");
  if (tokens) {
    if (!tokens->is_array()) return util::err("`tokens` must be an array");
    for (const auto& t : *tokens) {
      auto token = read_token(t);
      // One bad token rejects the whole frame, including the tokens already read.
      if (!token) return std::move(token).take_error();
      r.tokens.push_back(std::move(*token));
    }
  }
  return r;
}

nlohmann::ordered_json to_json(const VtTranscriptEvent& e) {
  nlohmann::ordered_json j;
  j["text"] = e.text;
  j["is_final"] = e.is_final;
  j["language"] = e.language ? nlohmann::ordered_json(*e.language) : nlohmann::ordered_json(nullptr);
  j["session_id"] = e.session_id;
  return j;
}

}  // namespace voice_typing
