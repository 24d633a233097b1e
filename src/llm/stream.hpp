#pragma once
// Reading a streamed model reply to its end.
#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "shell/app.hpp"

namespace llm {

// Feeds the body frame by frame to an `SseReader` and emits its events as they come: text pieces,
// failures and exactly one end marker. Always ends normally; stopping early drops the response, which
// closes the connection.
boost::asio::awaitable<void> consume_sse_stream(net::HttpResponse response, shell::AppHandle app);

}  // namespace llm
