/*
 * Turns command arguments into what goes out on two routes: a direct Messages API call, and a
 * proxy call whose body carries the arguments as they were passed. On the direct route a builder
 * fills a ClaudeRequest, and messages_api_request wraps its serialised form in a POST; the proxy
 * bodies are built straight from the arguments. Both routes write their JSON through dump. The
 * last functions work on a failed answer's status and body, giving either a fallback decision or a
 * message to show.
 */
#include "llm/requests.hpp"

#include <fmt/format.h>

#include "net/endpoints.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace llm {

namespace {

using nlohmann::ordered_json;

// Words that, in a lower-cased 400 or 404 body, say the model is not available.
constinit util::LazyRegex RE_MODEL_UNAVAILABLE{"model|not found|not available|unsupported"};

constexpr std::string_view kSessionExpired = "Session expired. Please log in again.";

// Strings from the page are valid UTF-8; the replacement only guards against a caller that is not.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ordered_json to_json(const Message& m) {
  ordered_json j;
  j["role"] = m.role;
  j["content"] = m.content;
  return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the body that is sent.
ordered_json to_json(const ClaudeRequest& r) {
  ordered_json j;
  j["model"] = r.model;
  j["max_tokens"] = r.max_tokens;
  j["stream"] = r.stream;
  j["system"] = r.system;
  // Starting from an explicit array makes an empty message list serialise as [] instead of null.
  ordered_json messages = ordered_json::array();
  for (const auto& m : r.messages) messages.push_back(to_json(m));
  j["messages"] = std::move(messages);
  return j;
}

std::string to_body(const ClaudeRequest& r) { return dump(to_json(r)); }

std::string build_system_prompt(std::string_view system_prompt, std::string_view knowledge_base) {
  // A view into the argument, not a copy; a knowledge base of only spaces and newlines trims to
  // nothing and leaves the system prompt unchanged.
  const std::string_view kb = util::trim_white_space(knowledge_base);
  if (kb.empty()) return std::string(system_prompt);
  return fmt::format(
      "{}\n\n--- USER KNOWLEDGE BASE ---\nThe user has provided the following domain-specific background. Use "
      "this to give more accurate, relevant answers. Prioritize this information when it applies:\n\n{}",
      system_prompt, kb);
}

// The defaults set first serve every task type other than the two tested below, including an empty
// or unknown one.
std::string build_user_message(std::string_view task_type, std::string_view context, std::string_view question) {
  std::string_view context_title = "Context (most recent transcript):";
  std::string_view question_title = "Question or discussion point to respond to:";
  std::string_view task = "Task: Generate the best possible response under the rules.";
  if (task_type == "generate_question") {
    context_title = "Lecture/meeting transcript so far:";
    question_title = "Most recent segment:";
    task = "Task: Generate one excellent question the student can ask right now.";
  } else if (task_type == "translate") {
    context_title = "Recent transcript (English speaker):";
    question_title = "Latest segment to translate:";
    task = "Task: Translate, summarize, and extract key terms per the rules.";
  }
  return fmt::format("{}\n<<<\n{}\n>>>\n\n{}\n<<<\n{}\n>>>\n\n{}", context_title, context, question_title, question,
                     task);
}

ClaudeRequest build_ask_request(std::string system, std::string user_message) {
  // The values are matched to ClaudeRequest's members by position, so reordering that struct would
  // break this; `true` turns streaming on.
  return {std::string(kPrimaryModel), kAskMaxTokens, true, std::move(system), {{"user", std::move(user_message)}}};
}

ClaudeRequest build_digest_request(const DigestArgs& args) {
  // "Below is the repository content (several files joined):", with full-width brackets and colon.
  return {std::string(kPrimaryModel),
          kDigestMaxTokens,
          false,
          args.digest_prompt,
          {{"user", fmt::format("下面是仓库内容（多文件拼接）：\n\n{}", args.code)}}};
}

// Takes the id from the parameter and does not look at args.request_id, which may be unset. The
// API key is not put in the body.
std::string proxy_ask_body(const AskArgs& args, std::string_view request_id) {
  ordered_json j;
  j["context"] = args.context;
  j["knowledgeBase"] = args.knowledge_base;
  j["question"] = args.question;
  j["request_id"] = request_id;
  j["systemPrompt"] = args.system_prompt;
  j["taskType"] = args.task_type;
  return dump(j);
}

std::string proxy_digest_body(const DigestArgs& args, std::string_view request_id) {
  ordered_json j;
  j["code"] = args.code;
  j["digestPrompt"] = args.digest_prompt;
  j["request_id"] = request_id;
  return dump(j);
}

std::vector<std::pair<std::string, std::string>> proxy_headers(const std::string& token) {
  return {{"content-type", "application/json"}, {"Authorization", "Bearer " + token}};
}

// The key travels only in the x-api-key header; to_body never sees it.
net::HttpRequest messages_api_request(const ClaudeRequest& request, const std::string& key) {
  return {
      "POST",
      net::endpoints().anthropic_url + std::string(kMessagesPath),
      {{"content-type", "application/json"}, {"x-api-key", key}, {"anthropic-version", std::string(kAnthropicVersion)}},
      to_body(request)};
}

// Both the status and the wording must match: a 404 saying "Not Found" qualifies, while a 429 is
// refused before the body is searched. The word "model" anywhere in a 400 body is enough.
bool qualifies_for_fallback(unsigned status, std::string_view body) {
  // Only ASCII letters can lower-case into these words, so ASCII lower-casing is enough.
  return (status == 400 || status == 404) && RE_MODEL_UNAVAILABLE.search(ascii_lower(body));
}

// Other statuses show the body unshortened: 500 with "oops" gives "Proxy error 500: oops".
std::string proxy_ask_error(unsigned status, std::string_view body) {
  if (status == 401) return std::string(kSessionExpired);
  if (status == 429) return "Usage quota exceeded. Please try again later or switch to BYOK mode.";
  return fmt::format("Proxy error {}: {}", status, body);
}

std::string proxy_digest_error(unsigned status, std::string_view body) {
  if (status == 401) return std::string(kSessionExpired);
  if (status == 429) return "Digest quota exceeded. Please try again later.";
  return fmt::format("Proxy digest error {}: {}", status, body);
}

}  // namespace llm
