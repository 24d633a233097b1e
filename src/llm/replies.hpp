#pragma once
// Readers of the plain (not streamed) replies, with no I/O. Members other than those read are ignored;
// missing ones read as absent, and a member given twice reads as its last value.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace llm {

// The Messages API reply (`ClaudeResponse`): the `text` of the first content block that has one, or an
// empty text when `content` is absent or no block has a `text`. Fails, with the JSON reader's
// description, when the body is not such an object.
util::Result<std::string> read_claude_response(std::string_view body);

// The maker's service reply (`ProxyDigestResponse`): `summary`, or an empty text when it is absent.
util::Result<std::string> read_proxy_digest_response(std::string_view body);

// The web translation endpoint's reply as a JSON value, for the walkers of llm/translation.hpp.
util::Result<nlohmann::json> read_translation_reply(std::string_view body);

}  // namespace llm
