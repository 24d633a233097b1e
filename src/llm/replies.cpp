#include "llm/replies.hpp"

#include "util/json_strict.hpp"

namespace llm {

namespace {

constexpr std::string_view kNotARecord = "expected a JSON object of the reply's shape";

// Only the stream data of a streamed reply refuses a repeated member; these replies are read for the
// members named and the rest is ignored.
util::Result<nlohmann::json> read_reply(std::string_view body) {
  return util::parse_strict(body, util::Duplicates::keep_last);
}

}  // namespace

util::Result<std::string> read_claude_response(std::string_view body) {
  auto parsed = read_reply(body);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return util::err(std::string(kNotARecord));
  const auto content = parsed->find("content");
  if (content == parsed->end() || content->is_null()) return std::string();
  if (!content->is_array()) return util::err(std::string(kNotARecord));
  // Every block must be readable, even after the one whose text is answered.
  std::optional<std::string> first;
  for (const auto& block : *content) {
    util::Record rec(block);
    auto text = rec.optional<std::string>("text");
    if (!rec.ok()) return util::err(std::string(kNotARecord));
    if (text && !first) first = std::move(text);
  }
  return first.value_or(std::string());
}

util::Result<std::string> read_proxy_digest_response(std::string_view body) {
  auto parsed = read_reply(body);
  if (!parsed) return std::move(parsed).take_error();
  util::Record rec(*parsed);
  auto summary = rec.optional<std::string>("summary");
  if (!rec.ok()) return util::err(std::string(kNotARecord));
  return summary.value_or(std::string());
}

util::Result<nlohmann::json> read_translation_reply(std::string_view body) { return read_reply(body); }

}  // namespace llm
