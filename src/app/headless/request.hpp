#pragma once
// Reading of one request line of the stdio protocol, with no I/O.
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.hpp"

namespace app::headless {

// The request object of one line, and its id (left null when absent). A line that is not one JSON
// object, or whose id is neither a whole number in the 64-bit range nor a string, is refused and answered
// with a null id.
util::Result<nlohmann::ordered_json> read_request(std::string_view line, nlohmann::json& id);

}  // namespace app::headless
