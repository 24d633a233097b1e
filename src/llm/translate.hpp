#pragma once
// Text translation through the public web translation endpoint (its base is a deployment setting).
// Every call shares one client, made on first use: 5 seconds for a whole request, at most two idle
// connections kept.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/translation.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace llm {

namespace translate_client {
// The shared client, made exactly once even when the first calls arrive together.
const net::HttpClient& CLIENT();
}  // namespace translate_client

// The endpoint's parsed reply for the text, or an English error message.
boost::asio::awaitable<util::Result<nlohmann::json>> translate_fetch(std::string text, std::string source_lang,
                                                                     std::string target_lang);

// The whole translation; an empty text for a blank text (no request) or a reply of another shape.
boost::asio::awaitable<util::Result<std::string>> translate_text(std::string text, std::string source_lang,
                                                                 std::string target_lang);

// The source and target pieces; empty for a blank text (no request) or a reply of another shape.
boost::asio::awaitable<util::Result<std::vector<TranslateSegment>>> translate_text_segments(std::string text,
                                                                                            std::string source_lang,
                                                                                            std::string target_lang);

}  // namespace llm
