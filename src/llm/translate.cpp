/*
 * Fetches a translation with one GET and returns it either as joined text or as source and target
 * pairs. Both of those entry points answer blank text themselves and otherwise go through
 * `translate_fetch`, which makes the request and words the errors. Its failures reach the caller
 * unchanged.
 */
#include "llm/translate.hpp"

#include <fmt/format.h>

#include "llm/http.hpp"
#include "llm/replies.hpp"
#include "net/endpoints.hpp"
#include "util/utf8.hpp"

namespace llm {

namespace asio = boost::asio;

namespace translate_client {

const net::HttpClient& CLIENT() {
  // `send` fixes the deadline once and the body reads keep to it, so a reply head that takes 4
  // seconds leaves 1 second for the body.
  static const net::HttpClient client(net::HttpOptions{.timeout = std::chrono::seconds(5), .max_idle_per_host = 2});
  return client;
}

}  // namespace translate_client

asio::awaitable<util::Result<nlohmann::json>> translate_fetch(std::string text, std::string source_lang,
                                                              std::string target_lang) {
  const auto& client = translate_client::CLIENT();
  net::HttpRequest request{"GET",
                           translate_url(net::endpoints().translate_url, source_lang, target_lang, text),
                           {{"User-Agent", "Mozilla/5.0"}},
                           {}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return util::err(fmt::format("Google Translate request failed: {}", response.error()));
  const unsigned status = response->status();
  // The client does not follow redirects, so a 302 ends here as an error too.
  if (status < 200 || status > 299) {
    const std::string body = co_await body_text_or_empty(*response);
    co_return util::err(fmt::format("Google Translate error {}: {}", status, body));
  }
  auto body = co_await read_body(*response);
  // A failed body read becomes the same result type as a failed parse, so a 200 whose body breaks
  // off is also reported with the "Failed to parse" prefix.
  auto parsed = body ? read_translation_reply(*body) : util::Result<nlohmann::json>(std::move(body).take_error());
  if (!parsed) co_return util::err(fmt::format("Failed to parse Google Translate response: {}", parsed.error()));
  co_return std::move(*parsed);
}

asio::awaitable<util::Result<std::string>> translate_text(std::string text, std::string source_lang,
                                                          std::string target_lang) {
  // The trim only decides whether to send: " hi " goes out with its spaces.
  if (util::trim_white_space(text).empty()) co_return std::string();
  auto reply = co_await translate_fetch(std::move(text), std::move(source_lang), std::move(target_lang));
  if (!reply) co_return std::move(reply).take_error();
  co_return translation_text(*reply);
}

asio::awaitable<util::Result<std::vector<TranslateSegment>>> translate_text_segments(std::string text,
                                                                                     std::string source_lang,
                                                                                     std::string target_lang) {
  if (util::trim_white_space(text).empty()) co_return std::vector<TranslateSegment>{};
  auto reply = co_await translate_fetch(std::move(text), std::move(source_lang), std::move(target_lang));
  if (!reply) co_return std::move(reply).take_error();
  co_return translation_segments(*reply);
}

}  // namespace llm
