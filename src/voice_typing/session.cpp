/*
 * Joins the two shell commands to the application's switchboard, and prepares the speech key and
 * the start message for a connection. The start command awaits the press and passes on its error
 * or a null reply; the stop command awaits the release and replies null. fetch_token() and
 * build_config() keep no state between calls.
 */
#include "voice_typing/session.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "soniox/token_reply.hpp"
#include "voice_typing/board.hpp"

namespace voice_typing {

namespace asio = boost::asio;
using shell::CommandResult;

asio::awaitable<util::Result<std::string>> fetch_token(std::optional<std::string> proxy_url, std::string api_key,
                                                       std::optional<std::chrono::milliseconds> bound) {
  // Without a service base the given key is used unchanged and no request is made.
  if (!proxy_url) co_return api_key;
  net::HttpClient client(net::HttpOptions{.timeout = bound});
  net::HttpRequest request{"POST", *proxy_url + "/v1/soniox/token", {{"Authorization", "Bearer " + api_key}}, {}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return util::err(fmt::format("token fetch: {}", response.error()));
  const unsigned status = response->status();
  // The body is read before the status is judged, so that a refusal can quote it. If a refusal's
  // body cannot be read, the status is still reported, with empty text.
  auto body = co_await response->text();
  if (status < 200 || status > 299)
    co_return util::err(fmt::format("Soniox token error {}: {}", status, body ? *body : std::string()));
  if (!body) co_return util::err(fmt::format("token parse: {}", body.error()));
  auto token = soniox::read_token_reply(*body);
  if (!token) co_return util::err(fmt::format("token parse: {}", token.error()));
  co_return std::move(*token);
}

nlohmann::json build_config(const std::string& speech_key, std::string_view lang) {
  // nlohmann::json keeps object keys in a std::map, so they come out in byte order.
  nlohmann::json config = nlohmann::json::object();
  config["api_key"] = speech_key;
  // Raw samples carry no header, so format, channels and rate must agree with the microphone's
  // chunks: 16-bit mono at kTargetRate.
  config["audio_format"] = "pcm_s16le";
  config["enable_endpoint_detection"] = true;
  config["enable_language_identification"] = true;
  // An empty language or "multi" sends no hints, which leaves the choice to language
  // identification.
  if (!lang.empty() && lang != "multi") {
    // The part before the hyphen is kept: "pt-BR" gives "pt". Without a hyphen find() returns npos
    // and substr() keeps the whole, so "de" stays "de".
    config["language_hints"] = nlohmann::json::array({std::string(lang.substr(0, lang.find('-')))});
    config["language_hints_strict"] = true;
  }
  config["max_endpoint_delay_ms"] = 1200;
  config["model"] = "stt-rt-v5";
  config["num_channels"] = 1;
  config["sample_rate"] = 16000;
  return config;
}

asio::awaitable<CommandResult> start_voice_typing(shell::Args args, shell::AppHandle app) {
  // NOTE: the arguments are named locals: g++ 12 destroys a temporary of a co_await expression twice.
  std::string lang = args.opt_str("speechLang").value_or("multi");
  Credentials credentials{args.opt_str("proxyUrl"), args.str("apiKey")};
  std::optional<std::string> device = args.opt_str("deviceId");
  auto board_of_app = board(app);
  auto started = co_await board_of_app->press(std::move(lang), std::move(credentials), std::move(device));
  if (!started) co_return util::err(started.error());
  co_return shell::null_reply();
}

asio::awaitable<CommandResult> stop_voice_typing(shell::Args, shell::AppHandle app) {
  auto board_of_app = board(app);
  co_await board_of_app->release();
  co_return shell::null_reply();
}

}  // namespace voice_typing
