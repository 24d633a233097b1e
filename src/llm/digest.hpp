#pragma once
// `digest_code`: the language model summarises a body of source code in one plain reply, through the
// maker's service (with `proxyUrl`) or straight to the Messages API with the user's own key. No events.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "llm/requests.hpp"
#include "util/result.hpp"

namespace llm {

// The summary (possibly empty), or the message the pages show.
boost::asio::awaitable<util::Result<std::string>> digest_code(DigestArgs args);

}  // namespace llm
