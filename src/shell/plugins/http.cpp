/*
 * Performs HTTP requests for pages as one asynchronous operation. A call passes the scope check
 * first, then its arguments are turned into a request, which the shared client sends; the reply is
 * gathered frame by frame up to a fixed size and answered as one JSON object. Any step that fails
 * ends the call with its error.
 */
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include "net/http_client.hpp"
#include "shell/capability.hpp"
#include "shell/plugins/plugins.hpp"
#include "util/base64.hpp"

namespace shell::plugins {
namespace {

using ojson = nlohmann::ordered_json;

// Every wait on the peer is bounded, and so is what a reply may hold.
constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;

util::Error refused(std::string_view why) {
  return util::err(fmt::format("{} refused: {}", operation_name("http", "fetch"), why));
}

// RFC 9110 token characters: what a method and a header name are made of.
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 may be.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// A header value cannot end the header line or the head early.
bool is_field_value(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

util::Result<net::HttpRequest> request_of(const PluginCall& c) {
  net::HttpRequest r;
  r.url = c.args.str("url");
  r.method = c.args.opt_str("method").value_or("GET");
  if (!is_token(r.method)) return refused("the method is not an HTTP token");
  // A named copy, because the loop below refers into it; it is null when the page sent no headers.
  const auto headers = c.args.value("headers");
  if (headers.is_object()) {
    for (auto& [name, value] : headers.items()) {
      // The string test comes first, since get<std::string_view> throws on other types.
      if (!value.is_string() || !is_token(name) || !is_field_value(value.get<std::string_view>()))
        return refused("`headers` must map header names to single-line text");
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  r.body = c.args.str("body");
  return r;
}

// Both parameters are taken by value, so the coroutine owns them across its suspensions.
boost::asio::awaitable<PluginResult> fetch(std::shared_ptr<const net::HttpClient> client, PluginCall c) {
  const auto url = c.args.str("url");
  // An empty scope refuses every URL, as none_of is true for an empty range.
  if (std::none_of(c.scope.begin(), c.scope.end(), [&](const std::string& p) { return url_in_scope(p, url); }))
    co_return refused("the HTTP scope does not allow this URL");
  auto request = request_of(c);
  if (!request) co_return std::move(request).take_error();
  auto response = co_await client->send(std::move(*request));
  if (!response) co_return std::move(response).take_error();
  std::string body;
  while (true) {
    auto frame = co_await response->next_frame();
    if (!frame) co_return std::move(frame).take_error();
    // An empty frame marks the end of the body.
    if (!*frame) break;
    // Tested before appending, so the buffer never passes the limit; a body of exactly 32 MiB is
    // accepted.
    if (body.size() + (*frame)->size() > kMaxBody) co_return util::err("the response body is larger than 32 MiB");
    body += **frame;
  }
  ojson headers = ojson::object();
  for (auto& [name, value] : response->headers()) headers[name] = value;
  // Any status is a success here, a 404 too; Base64 lets binary bodies travel in JSON.
  co_return ojson{
      {"status", response->status()}, {"headers", std::move(headers)}, {"body_b64", util::base64_encode(body)}};
}

}  // namespace

void install_http(PluginRouter& router) {
  net::HttpOptions options;
  options.timeout = kRequestTimeout;
  auto client = std::make_shared<const net::HttpClient>(options);
  router.add("http", "fetch",
             {{{"url", PluginArgType::String},
               {"method", PluginArgType::String, Need::Optional},
               {"headers", PluginArgType::Object, Need::Optional},
               {"body", PluginArgType::String, Need::Optional}},
              AsyncOperation([client](PluginCall c) { return fetch(client, std::move(c)); })});
}

}  // namespace shell::plugins
