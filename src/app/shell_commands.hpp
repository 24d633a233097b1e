#pragma once
// The two commands that belong to the command surface itself.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "shell/command.hpp"

namespace app {

inline constexpr std::chrono::milliseconds ONLINE_PROBE_TIMEOUT{2000};

// One TCP connect to `address` ("IP:PORT", "[IPv6]:PORT"), closed at once without sending anything.
// True when it is established within `timeout`; false otherwise, never an error.
boost::asio::awaitable<bool> probe_online(std::string address, std::chrono::milliseconds timeout);

// `check_online` (runtime) and `has_beta_features` (main).
std::vector<shell::CommandRow> shell_command_rows();

}  // namespace app
