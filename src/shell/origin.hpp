#pragma once
// The application's own origin: the scheme and host under which the shell serves the embedded pages, and
// where a window's page may go from there.
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";

// A path (resolved under the application's origin) or a URL under that origin; anything with another
// scheme or host is a remote page, and an empty address is no page at all.
bool is_local_url(std::string_view url);

// The address a web view loads for a window's `url`: a path resolved under the application's origin, an
// absolute URL as it is.
std::string page_address(std::string_view url);

enum class Navigation {
  // The page goes there in its window.
  Load,
  // The window stays; the address goes to the system's handler (the opener), as a link would.
  OpenOutside,
  // The window stays and nothing opens.
  Refuse,
};

// Where a navigation in a window may go: the application's own pages, and the empty, inline and blob
// documents that frames are made of (the content-security policy decides which frames load); web, mail
// and telephone addresses go to the opener; nothing else loads.
Navigation navigation_policy(std::string_view url);

}  // namespace shell
