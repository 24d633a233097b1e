#pragma once
// Reading of the maker's service's reply to a speech-key request, with no I/O.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace soniox {

// A successful key reply: an object with a string `token` given once; other members are ignored, repeated
// or not.
util::Result<std::string> read_token_reply(std::string_view body);

}  // namespace soniox
