#pragma once
// The web translation request's URL and the walkers of its reply, with no I/O.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// One element of the result of `translate_text_segments`.
struct TranslateSegment {
  std::string source;
  std::string target;

  bool operator==(const TranslateSegment&) const = default;
};

nlohmann::ordered_json to_json(const TranslateSegment& s);

// The query value `q`: ASCII letters and digits stay, a space becomes "+", every other byte "%XX".
std::string encode_query_text(std::string_view text);
// A language value: the unreserved characters (letters, digits, "-", ".", "_", "~") stay, every other
// byte becomes "%XX", so a value cannot add parameters to the query or end it.
std::string encode_language(std::string_view code);

// The request URL under the endpoint's base (scheme and host).
std::string translate_url(std::string_view base, std::string_view source_lang, std::string_view target_lang,
                          std::string_view text);

// The translated pieces of the reply joined; empty for a reply of another shape.
std::string translation_text(const nlohmann::json& reply);
// The reply's source and target pieces in order; empty for a reply of another shape.
std::vector<TranslateSegment> translation_segments(const nlohmann::json& reply);

}  // namespace llm
