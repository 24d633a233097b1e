#pragma once
// The application's own origin: the scheme and host under which the shell serves the embedded pages.
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";

// A path (resolved under the application's origin) or a URL under that origin; anything with another
// scheme or host is a remote page.
bool is_local_url(std::string_view url);

// The address a web view loads for a window's `url`: a path resolved under the application's origin, an
// absolute URL as it is.
std::string page_address(std::string_view url);

}  // namespace shell
