#pragma once
// `ask_claude`: one streamed request to the language model, through the maker's service (with
// `proxyUrl`) or straight to the Messages API with the user's own key. The reply reaches the pages as
// "llm_chunk" events, failures as "llm_error".
#include <boost/asio/awaitable.hpp>

#include "llm/requests.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace llm {

// Ends once the reply has been read to its end; fails with the message the pages show.
boost::asio::awaitable<util::Result<void>> ask_claude(AskArgs args, shell::AppHandle app);

}  // namespace llm
