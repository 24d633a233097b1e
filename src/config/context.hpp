#pragma once
// The context builder: the built-in configuration made into the application context handed to the shell.
#include <string_view>

#include "shell/context.hpp"
#include "util/result.hpp"

namespace config {

// Builds the context afresh. Fails only when the version, the development URL or a window pattern of the
// capability does not parse.
util::Result<shell::Context> build_context();

// The capability resolved for the shell; the HTTP scope is the Messages API's host, from the endpoint
// settings.
util::Result<shell::Capability> build_capability();

util::Result<shell::Version> parse_version(std::string_view text);
// An absolute http(s) URL with a host and a port.
util::Result<shell::Url> parse_dev_url(std::string_view text);

}  // namespace config
