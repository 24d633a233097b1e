#pragma once
// Opening a live-transcription connection to the speech service: the speech key, the WebSocket connect
// with retries, the language hints and the start message.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/websocket.hpp"
#include "util/result.hpp"

namespace soniox {

// The speech key: `user_key` itself without a service base, otherwise one issued by the maker's service
// within the key request's bound.
boost::asio::awaitable<util::Result<std::string>> fetch_soniox_token(std::string user_key,
                                                                     std::optional<std::string> service_base);

// Up to `attempts` connects, waiting 500 ms × 2^k after failed attempt k. Each failure but the last is
// reported on standard error.
boost::asio::awaitable<util::Result<net::WsConnection>> connect_with_retry(std::string url, std::uint32_t attempts);

// The first of those waits (500 ms); tests shorten it.
void set_connect_retry_base_wait(std::chrono::milliseconds base);
// The bound on the whole key request (30 s); tests shorten it.
void set_key_request_timeout(std::chrono::milliseconds bound);

// The key fetch and the connect at the same time in the calling task; the first failure of either ends
// both at once.
boost::asio::awaitable<util::Result<std::pair<std::string, net::WsConnection>>> fetch_token_and_connect(
    std::string user_key, std::optional<std::string> service_base, std::string url, std::uint32_t attempts);

std::vector<std::string> speech_lang_to_hints(std::string_view speech_lang);

// A requested translation target as the service takes it: the part before its first "-".
std::string translation_target_code(std::string_view requested);

// The start message; its keys are in ascending byte order at every level, so `dump()` gives the text to send.
nlohmann::json build_soniox_config(const std::string& speech_key, const std::vector<std::string>& hints,
                                   const std::optional<std::string>& target,
                                   const std::vector<std::string>& context_terms,
                                   const std::vector<std::pair<std::string, std::string>>& translation_terms,
                                   const std::optional<std::string>& general_context, bool diarization);

}  // namespace soniox
