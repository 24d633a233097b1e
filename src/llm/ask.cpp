/*
 * Runs one assistant question and forwards the streamed reply to the pages. The key is trimmed and
 * checked first, then a proxy URL selects the service and its absence the user's own key. Both
 * roads hand a 2xx response to the stream reader and turn earlier failures into events. Only the
 * own-key road can try twice: a refused attempt comes back to it as status and body, so it can
 * choose between the fallback model and an error before the pages have seen anything.
 */
#include "llm/ask.hpp"

#include <fmt/format.h>
#include <optional>

#include "llm/events.hpp"
#include "llm/http.hpp"
#include "llm/stream.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace llm {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kEmptyKey = "API key / auth token is empty";

// An own-key attempt answered with a status outside 200 to 299.
struct HttpFailure {
  unsigned status = 0;
  std::string body;
};

// Reports a failure that ends the reply: the error, then the end marker.
void emit_failure(const shell::AppHandle& app, const std::string& message) {
  emit_error(app, message);
  emit_end_marker(app);
}

// Both ways to fail before streaming, no response and a status outside 2xx, fill one message, so
// the events and the returned error carry the same text. An empty message means the response can
// be streamed. The proxy URL must be set, since it is dereferenced without a check.
asio::awaitable<util::Result<void>> send_and_stream_proxy(const net::HttpClient& client, shell::AppHandle app,
                                                          const AskArgs& args, const std::string& key) {
  const std::string request_id = args.request_id ? *args.request_id : util::uuid_v4();
  util::diagf("[Orvane] Calling proxy — url={}/v1/llm/ask, task_type={}", *args.proxy_url, args.task_type);
  net::HttpRequest request{"POST", *args.proxy_url + std::string(kProxyAskPath), proxy_headers(key),
                           proxy_ask_body(args, request_id)};
  auto response = co_await client.send(std::move(request));
  std::string failure;
  if (!response) {
    failure = fmt::format("Proxy request failed: {}", response.error());
  } else if (const unsigned status = response->status(); status < 200 || status > 299) {
    const std::string body = co_await body_text_or_empty(*response);
    failure = proxy_ask_error(status, body);
  }
  if (!failure.empty()) {
    emit_failure(app, failure);
    co_return util::err(std::move(failure));
  }
  // The 2xx status has already settled the command's result: success is returned once the stream
  // has been consumed, without looking at how it went.
  co_await consume_sse_stream(std::move(*response), app);
  co_return util::Result<void>{};
}

// One own-key attempt. Nothing (the reply was read, or its failure already reported by events), or the
// status and body of an answer outside 200 to 299, about which nothing has been emitted yet.
asio::awaitable<std::optional<HttpFailure>> send_and_stream(shell::AppHandle app, const net::HttpClient& client,
                                                            const ClaudeRequest& request, const std::string& key) {
  // The emptiness test guards front(), which is undefined on an empty container.
  util::diagf("[Orvane] Calling Claude API (BYOK) — model={}, user_content_len={}, system_len={}", request.model,
              request.messages.empty() ? 0 : request.messages.front().content.size(), request.system.size());
  net::HttpRequest http = messages_api_request(request, key);
  auto response = co_await client.send(std::move(http));
  if (!response) {
    // Without a response there is no status to judge, so the failure is reported here and the
    // empty result keeps the caller from trying the fallback model.
    emit_failure(app, fmt::format("Request failed: {}", response.error()));
    co_return std::nullopt;
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    std::string body = co_await body_text_or_empty(*response);
    util::diagf("[Orvane] Claude API {}: {}", status, body);
    co_return HttpFailure{status, std::move(body)};
  }
  co_await consume_sse_stream(std::move(*response), app);
  co_return std::nullopt;
}

// An empty result from an attempt means nothing is left to report, not that it succeeded. A
// refusal that does not qualify for the fallback is reported as it came: status 400 with body "x"
// gives "Claude API 400: x".
asio::awaitable<util::Result<void>> ask_with_own_key(const net::HttpClient& client, shell::AppHandle app,
                                                     const AskArgs& args, const std::string& key) {
  ClaudeRequest request = build_ask_request(build_system_prompt(args.system_prompt, args.knowledge_base),
                                            build_user_message(args.task_type, args.context, args.question));
  const auto first = co_await send_and_stream(app, client, request, key);
  if (!first) co_return util::Result<void>{};
  std::string message;
  if (qualifies_for_fallback(first->status, first->body)) {
    util::diagf("[Orvane] Primary model {} unavailable ({}), retrying with fallback {}", kPrimaryModel, first->status,
                kFallbackModel);
    // Only the model changes; the prompt and messages built above are sent again.
    request.model = kFallbackModel;
    const auto second = co_await send_and_stream(app, client, request, key);
    if (!second) co_return util::Result<void>{};
    message = fmt::format("Claude API error (both models failed): {}", second->body);
  } else {
    message = fmt::format("Claude API {}: {}", first->status, first->body);
  }
  // These failures carry no end marker.
  emit_error(app, message);
  co_return util::err(std::move(message));
}

}  // namespace

asio::awaitable<util::Result<void>> ask_claude(AskArgs args, shell::AppHandle app) {
  // Trimming comes before the test, so a key made only of white space counts as empty and no
  // request is made.
  const std::string key(util::trim_white_space(args.api_key));
  if (key.empty()) {
    emit_error(app, kEmptyKey);
    co_return util::err(std::string(kEmptyKey));
  }
  const net::HttpClient client = model_client();
  // The called coroutines hold references to the client, the arguments and the key. Awaiting them
  // here keeps this frame, and so those objects, alive until they finish.
  if (args.proxy_url) co_return co_await send_and_stream_proxy(client, app, args, key);
  co_return co_await ask_with_own_key(client, app, args, key);
}

}  // namespace llm
