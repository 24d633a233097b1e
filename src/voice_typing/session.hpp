#pragma once
// One dictation at a time: `start_voice_typing` claims it, starts the microphone and hands it to the warm
// connection or to a new one; `do_stop` ends it (from `stop_voice_typing` or the watchdog). Also the
// speech-key request and the start message of a dictation connection.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.hpp"
#include "util/result.hpp"

namespace voice_typing {

boost::asio::awaitable<shell::CommandResult> start_voice_typing(shell::Args args, shell::AppHandle app);
boost::asio::awaitable<shell::CommandResult> stop_voice_typing(shell::Args args, shell::AppHandle app);

boost::asio::awaitable<void> do_stop(shell::AppHandle app);
boost::asio::awaitable<void> watchdog_task(shell::AppHandle app, std::uint64_t session_id);

// The speech key: `api_key` itself without a service base, otherwise one issued by the maker's service.
// `bound` ends a request that its caller has stopped waiting for; the request has no limit of its own.
boost::asio::awaitable<util::Result<std::string>> fetch_token(
    std::optional<std::string> proxy_url, std::string api_key,
    std::optional<std::chrono::milliseconds> bound = std::nullopt);

// The start message; its keys are in byte order, so `dump()` gives the text to send.
nlohmann::json build_config(const std::string& speech_key, std::string_view lang);

}  // namespace voice_typing
