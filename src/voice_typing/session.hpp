#pragma once
// The two dictation commands: `start_voice_typing` (Fn down) presses, `stop_voice_typing` (Fn up) releases; the
// application's switchboard (board.hpp) does the rest. Also the speech-key request and the start message of a
// dictation connection.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.hpp"
#include "util/result.hpp"

namespace voice_typing {

boost::asio::awaitable<shell::CommandResult> start_voice_typing(shell::Args args, shell::AppHandle app);
boost::asio::awaitable<shell::CommandResult> stop_voice_typing(shell::Args args, shell::AppHandle app);

// The speech key: `api_key` itself without a service base, otherwise one issued by the maker's service.
// `bound` ends a request that its caller has stopped waiting for; the request has no limit of its own.
boost::asio::awaitable<util::Result<std::string>> fetch_token(
    std::optional<std::string> proxy_url, std::string api_key,
    std::optional<std::chrono::milliseconds> bound = std::nullopt);

// The start message; its keys are in byte order, so `dump()` gives the text to send.
nlohmann::json build_config(const std::string& speech_key, std::string_view lang);

}  // namespace voice_typing
