#pragma once
// The application's own origin: the scheme and host under which the shell serves the embedded pages.
#include <string_view>

namespace shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";

// A path (resolved under the application's origin) or a URL under that origin; anything with another
// scheme or host is a remote page.
bool is_local_url(std::string_view url);

}  // namespace shell
