#pragma once
// The request bodies of the assistant and digest commands and the decisions about their answers, with
// no I/O.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace llm {

inline constexpr std::string_view kPrimaryModel = "claude-sonnet-4-6";
inline constexpr std::string_view kFallbackModel = "claude-haiku-4-5-20251001";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kProxyAskPath = "/v1/llm/ask";
inline constexpr std::string_view kProxyDigestPath = "/v1/llm/digest";
inline constexpr std::uint32_t kAskMaxTokens = 512;
inline constexpr std::uint32_t kDigestMaxTokens = 4096;

// One chat message.
struct Message {
  std::string role;
  std::string content;
};

// The Messages API request body; every member is always written, in this order.
struct ClaudeRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  bool stream = false;
  std::string system;
  std::vector<Message> messages;
};

nlohmann::ordered_json to_json(const Message& m);
nlohmann::ordered_json to_json(const ClaudeRequest& r);
// The request as the JSON text that is sent.
std::string to_body(const ClaudeRequest& r);

// The arguments of `ask_claude`, as the page passed them.
struct AskArgs {
  std::string api_key;
  std::string system_prompt;
  std::string task_type;
  std::string question;
  std::string context;
  std::string knowledge_base;
  std::optional<std::string> proxy_url;
  std::optional<std::string> request_id;
};

// The arguments of `digest_code`, as the page passed them.
struct DigestArgs {
  std::string api_key;
  std::string code;
  std::string digest_prompt;
  std::optional<std::string> proxy_url;
  std::optional<std::string> request_id;
};

// `systemPrompt`, followed by the user's knowledge base when it holds more than white space.
std::string build_system_prompt(std::string_view system_prompt, std::string_view knowledge_base);
// The user message of the template that `taskType` selects.
std::string build_user_message(std::string_view task_type, std::string_view context, std::string_view question);
// The streamed own-key request with one user message.
ClaudeRequest build_ask_request(std::string system, std::string user_message);
// The plain own-key digest request.
ClaudeRequest build_digest_request(const DigestArgs& args);

// The proxy bodies: members in key order, values as passed; `request_id` already chosen.
std::string proxy_ask_body(const AskArgs& args, std::string_view request_id);
std::string proxy_digest_body(const DigestArgs& args, std::string_view request_id);

// The headers of a request to the maker's service, authorised with the sign-in access token.
std::vector<std::pair<std::string, std::string>> proxy_headers(const std::string& token);
// A POST of the request to the Messages API (its base is a deployment setting) with the user's key.
net::HttpRequest messages_api_request(const ClaudeRequest& request, const std::string& key);

// Whether an own-key HTTP failure means the primary model is unavailable, so the fallback is tried.
bool qualifies_for_fallback(unsigned status, std::string_view body);

// The message of a proxy assistant request answered with a status outside 200 to 299.
std::string proxy_ask_error(unsigned status, std::string_view body);
// The same for a proxy digest request.
std::string proxy_digest_error(unsigned status, std::string_view body);

}  // namespace llm
