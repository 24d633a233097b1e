/*
 * Gets a one-shot summary of source code from the language model. The two ways to reach the model
 * differ only in their request, reply reader and message texts, so each is described by a Road
 * value and a single coroutine carries out either one. The entry point checks the input, builds
 * the Road, awaits the run and logs the length of a successful summary.
 */
#include "llm/digest.hpp"

#include <fmt/format.h>

#include "llm/http.hpp"
#include "llm/replies.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace llm {

namespace {

namespace asio = boost::asio;

// One road's request and the texts of its outcomes.
struct Road {
  // Moved out when the request is sent; the other members are still needed afterwards to read the
  // answer.
  net::HttpRequest request;
  std::string_view no_response;   // followed by the client's description
  std::string_view parse_failed;  // followed by the client's or the reader's description
  util::Result<std::string> (*read_reply)(std::string_view body);
  // The message for a status outside 200 to 299 and the body as text.
  std::string (*status_error)(unsigned status, std::string_view body);
};

std::string own_key_status_error(unsigned status, std::string_view body) {
  util::diagf("[Orvane] Digest API {}: {}", status, body);
  return fmt::format("Digest API {}: {}", status, body);
}

Road own_key_road(const DigestArgs& args, const std::string& key) {
  const ClaudeRequest request = build_digest_request(args);
  util::diagf("[Orvane] Digesting code with {} (BYOK) — code_len={}", request.model, args.code.size());
  return {messages_api_request(request, key),
          "Digest request failed: ", "Failed to parse digest response: ", read_claude_response, own_key_status_error};
}

// Call this only with a proxy URL set, since it is dereferenced unchecked. A caller's request id
// is kept; otherwise a new UUID is made.
Road proxy_road(const DigestArgs& args, const std::string& key) {
  const std::string request_id = args.request_id ? *args.request_id : util::uuid_v4();
  util::diagf("[Orvane] Digesting via proxy — url={}/v1/llm/digest, code_len={}", *args.proxy_url, args.code.size());
  return {{"POST", *args.proxy_url + std::string(kProxyDigestPath), proxy_headers(key),
           proxy_digest_body(args, request_id)},
          "Proxy digest request failed: ",
          "Failed to parse proxy digest response: ",
          read_proxy_digest_response,
          proxy_digest_error};
}

// Takes the Road by value so that it lives in the coroutine's frame across each wait.
asio::awaitable<util::Result<std::string>> run(Road road) {
  const net::HttpClient client = model_client();
  auto response = co_await client.send(std::move(road.request));
  if (!response) co_return util::err(std::string(road.no_response) + response.error());
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    const std::string body = co_await body_text_or_empty(*response);
    co_return util::err(road.status_error(status, body));
  }
  auto body = co_await read_body(*response);
  // A body that cannot be read and one that cannot be parsed share a prefix. An oversized own-key
  // reply gives "Failed to parse digest response: response body larger than 16777216 bytes".
  auto summary = body ? road.read_reply(*body) : util::Result<std::string>(std::move(body).take_error());
  if (!summary) co_return util::err(std::string(road.parse_failed) + summary.error());
  co_return std::move(*summary);
}

}  // namespace

asio::awaitable<util::Result<std::string>> digest_code(DigestArgs args) {
  const std::string key(util::trim_white_space(args.api_key));
  if (key.empty()) co_return util::err("API key / auth token is empty");
  // Trimming serves only this test; the code is passed on with its white space intact.
  if (util::trim_white_space(args.code).empty()) co_return util::err("No code to digest");
  const bool own_key = !args.proxy_url;
  Road road = own_key ? own_key_road(args, key) : proxy_road(args, key);
  auto summary = co_await run(std::move(road));
  // This tests for success, not for text: an empty summary is still a success and logs a length of
  // 0.
  if (summary && own_key) util::diagf("[Orvane] Digest complete — summary_len={}", summary->size());
  if (summary && !own_key) util::diagf("[Orvane] Proxy digest complete — summary_len={}", summary->size());
  co_return summary;
}

}  // namespace llm
