/*
 * Builds the request URL by percent-encoding its variable parts, and pulls text out of the JSON
 * reply. Both walkers reach the reply through `sentences` and `piece`, which return nullptr for an
 * unexpected shape, so a malformed entry contributes nothing instead of making the JSON library
 * throw.
 */
#include "llm/translation.hpp"

#include <fmt/format.h>

namespace llm {

namespace {

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Takes an unsigned byte because a negative `char` would index before the table. A two-byte UTF-8
// character C3 A9 becomes "%C3%A9" over two calls.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// The entries of a reply's first element, or nullptr when the reply has another shape.
const nlohmann::json* sentences(const nlohmann::json& reply) {
  // The order matters: `reply[0]` is valid only once the reply is known to be a non-empty array.
  if (!reply.is_array() || reply.empty() || !reply[0].is_array()) return nullptr;
  return &reply[0];
}

// Element `i` of an entry when the entry is an array that long and the element is a string.
const std::string* piece(const nlohmann::json& entry, std::size_t i) {
  if (!entry.is_array() || entry.size() <= i || !entry[i].is_string()) return nullptr;
  return entry[i].get_ptr<const std::string*>();
}

}  // namespace

nlohmann::ordered_json to_json(const TranslateSegment& s) {
  nlohmann::ordered_json j;
  j["source"] = s.source;
  j["target"] = s.target;
  return j;
}

std::string encode_query_text(std::string_view text) {
  std::string out;
  // The worst case is three characters for each byte, so the loop never reallocates.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ')
      out += '+';
    else if (is_alnum(c))
      out += ch;
    else
      append_escaped(out, c);
  }
  return out;
}

std::string encode_language(std::string_view code) {
  std::string out;
  for (const char ch : code) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += ch;
    else
      append_escaped(out, c);
  }
  return out;
}

std::string translate_url(std::string_view base, std::string_view source_lang, std::string_view target_lang,
                          std::string_view text) {
  // `base` goes in unencoded and the path brings its own slash, so a base ending in "/" would give
  // "//".
  return fmt::format("{}/translate_a/single?client=gtx&sl={}&tl={}&dt=t&q={}", base, encode_language(source_lang),
                     encode_language(target_lang), encode_query_text(text));
}

std::string translation_text(const nlohmann::json& reply) {
  std::string out;
  if (const auto* entries = sentences(reply))
    for (const auto& entry : *entries)
      if (const auto* target = piece(entry, 0)) out += *target;
  return out;
}

std::vector<TranslateSegment> translation_segments(const nlohmann::json& reply) {
  std::vector<TranslateSegment> out;
  if (const auto* entries = sentences(reply)) {
    for (const auto& entry : *entries) {
      const auto* target = piece(entry, 0);
      const auto* source = piece(entry, 1);
      // The entry holds the target first, the struct the source. A missing piece becomes empty, so
      // ["Hallo", null] still yields a segment, and only an entry with neither text is dropped.
      TranslateSegment s{source ? *source : std::string(), target ? *target : std::string()};
      if (!s.source.empty() || !s.target.empty()) out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace llm
