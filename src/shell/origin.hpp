#pragma once
// The application's own origin: the scheme and host under which the shell serves the embedded pages, and
// where a window's page may go from there.
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";

// A path (resolved under the application's origin) or a URL under that origin, its scheme and host in any
// letter case; anything with another scheme or host is a remote page, and an empty address is no page at
// all.
bool is_local_url(std::string_view url);

// The address a web view loads for a window's `url`: a path resolved under the application's origin, an
// absolute URL as it is.
std::string page_address(std::string_view url);

// `url` in the form a web view gives it back: scheme and host in lower case, percent-encoding normalised,
// no default port and "/" for an empty web path. Text that is no URL stays as it is.
std::string normalized_address(std::string_view url);

enum class Navigation {
  // The page goes there in its window or frame.
  Load,
  // The window or frame stays and nothing opens.
  Refuse,
};

// Where a navigation in a window, or in one of its frames, may go: the application's own pages, and the
// empty, inline and blob documents that frames are made of (the content-security policy decides which
// frames load). Nothing else loads, and no navigation is handed on: a web view cannot tell which frame
// navigates, so a web, mail or telephone address reaches the opener only from the top frame of one of
// our pages, through the shell's script there (a link, `window.open`).
Navigation navigation_policy(std::string_view url);

// Which document the top frame of a window may show, whichever frame took it there: one on the application's
// origin, that is one of its pages or a `blob:` document one of them made. An inline, data or blob document
// of a frame's own, and a page of our scheme and host under a port, stay out of it.
Navigation top_frame_policy(std::string_view url);

}  // namespace shell
