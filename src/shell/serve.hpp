#pragma once
// What a window receives for a path under the application's origin: the embedded file the path names
// (as it is, with ".html", or with "/index.html"), or the application page for any other path; an HTML
// page comes with the content-security policy, its script hashes and a fresh script nonce added.
#include <span>
#include <string>
#include <string_view>

#include "shell/asset_table.hpp"
#include "shell/backend.hpp"

namespace shell {

inline constexpr std::string_view kApplicationPage = "/index.html";

// Decodes every valid "%XX"; any other '%' stays as it is.
std::string percent_decode(std::string_view text);

// `csp` with `sources` added to the directive `directive` (made when the policy lacks it).
std::string extend_csp(std::string_view csp, std::string_view directive, std::span<const std::string_view> sources);

// The answer for `path` (query and fragment ignored); 404 only when not even the application page reads.
AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view path);

}  // namespace shell
