/*
 * Turns one text frame into a typed response by strict parsing, top-level members first and then
 * each token in order. The first failure ends the read and is returned to the caller, so a single
 * bad token discards the whole message rather than leaving a partial list. Members that accept
 * more than one JSON type, the error code and the speaker, have readers of their own.
 */
#include "soniox/messages.hpp"

#include <limits>

#include "util/json_strict.hpp"

namespace soniox {

namespace {

// Accepts an optional "+" and then digits only: "+7" gives 7, while "", "+", "-1" and "1.5" give
// nothing.
std::optional<std::uint32_t> speaker_from_string(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the string is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Services send the error code as text or as a whole number; a number is kept as its decimal text.
util::Result<std::optional<std::string>> read_error_code(const nlohmann::json& message) {
  using Code = std::optional<std::string>;
  auto it = message.find("error_code");
  if (it == message.end() || it->is_null()) return Code{};
  if (it->is_string()) return Code{it->get<std::string>()};
  // The unsigned test comes first because the library's integer test is also true for unsigned
  // values, and those above the signed range would not survive the signed read.
  if (it->is_number_unsigned()) return Code{std::to_string(it->get<std::uint64_t>())};
  if (it->is_number_integer()) return Code{std::to_string(it->get<std::int64_t>())};
  return util::err("expected string or whole number for error_code");
}

}  // namespace

util::Result<std::optional<std::uint32_t>> deserialize_speaker(const nlohmann::json& value) {
  using Speaker = std::optional<std::uint32_t>;
  if (value.is_null()) return Speaker{};
  // Keep the low 32 bits of a non-negative integer, as a wrapping cast would.
  if (value.is_number_unsigned()) return Speaker{static_cast<std::uint32_t>(value.get<std::uint64_t>())};
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v < 0 ? Speaker{} : Speaker{static_cast<std::uint32_t>(v)};
  }
  // Only floating-point values get this far; even 2.0 reads as absent.
  if (value.is_number()) return Speaker{};
  if (value.is_string()) return speaker_from_string(value.get_ref<const std::string&>());
  return util::err("expected string or number for speaker");
}

util::Result<SonioxToken> read_soniox_token(const nlohmann::json& value) {
  if (!value.is_object()) return util::err("token is not an object");
  util::Record r(value);
  SonioxToken t;
  t.text = r.required<std::string>("text");
  t.is_final = r.required<bool>("is_final");
  t.start_ms = r.optional<std::uint64_t>("start_ms");
  t.end_ms = r.optional<std::uint64_t>("end_ms");
  t.language = r.optional<std::string>("language");
  t.translation_status = r.optional<std::string>("translation_status");
  if (!r.ok()) return util::err("invalid token");
  // Read apart from the record because a speaker may be a number or a string. An absent key leaves
  // it unset.
  if (auto it = value.find("speaker"); it != value.end()) {
    auto speaker = deserialize_speaker(*it);
    if (!speaker) return std::move(speaker).take_error();
    t.speaker = *speaker;
  }
  return t;
}

util::Result<SonioxResponse> read_soniox_response(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return util::err("message is not an object");
  util::Record r(root);
  SonioxResponse out;
  out.finished = r.optional<bool>("finished");
  out.error_message = r.optional<std::string>("error_message");
  if (!r.ok()) return util::err("invalid message");
  auto code = read_error_code(root);
  if (!code) return std::move(code).take_error();
  out.error_code = std::move(*code);
  // An absent or null list leaves `tokens` unset, while an empty array gives a list with no
  // elements.
  if (auto it = root.find("tokens"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return util::err("tokens is not an array");
    std::vector<SonioxToken> tokens;
    tokens.reserve(it->size());
    for (const auto& item : *it) {
      auto token = read_soniox_token(item);
      if (!token) return std::move(token).take_error();
      tokens.push_back(std::move(*token));
    }
    out.tokens = std::move(tokens);
  }
  return out;
}

}  // namespace soniox
