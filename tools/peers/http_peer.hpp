#pragma once
// HTTP peers: the maker's web service, the Messages API and the translation endpoint.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "peer.hpp"

namespace peers {

// `kind` is "maker", "messages" or "translate"; it chooses the default routes.
std::unique_ptr<Peer> make_http_peer(boost::asio::io_context& io, const std::string& kind);

}  // namespace peers
