#include "shell/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

// The scheme of an absolute URL ("https" of "https://..."), empty for a relative reference.
std::string_view scheme_of(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ':') return url.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Letter case aside: WebKit reads the scheme and the host of our origin without it.
bool scheme_is(std::string_view scheme, std::string_view lower) {
  return std::ranges::equal(scheme, lower,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// An absolute address on the application's origin.
bool is_own_address(std::string_view url) { return !scheme_of(url).empty() && is_local_url(url); }

}  // namespace

bool is_local_url(std::string_view url) {
  if (url.empty()) return false;
  if (scheme_of(url).empty()) return !url.starts_with("//");
  if (url.size() < kAppOrigin.size() || !scheme_is(url.substr(0, kAppOrigin.size()), kAppOrigin)) return false;
  const auto rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string page_address(std::string_view url) {
  if (!scheme_of(url).empty() || url.starts_with("//")) return std::string(url);
  std::string out(kAppOrigin);
  if (!url.starts_with('/')) out += '/';
  out += url;
  return out;
}

Navigation navigation_policy(std::string_view url) {
  if (is_local_url(url)) return Navigation::Load;
  const auto scheme = scheme_of(url);
  if (url == "about:blank" || url == "about:srcdoc" || scheme_is(scheme, "data") || scheme_is(scheme, "blob"))
    return Navigation::Load;
  return Navigation::Refuse;
}

Navigation top_frame_policy(std::string_view url) {
  if (is_own_address(url)) return Navigation::Load;
  // A blob address names the origin of the document that made it: "blob:app://localhost/6f1c".
  const auto scheme = scheme_of(url);
  if (scheme_is(scheme, "blob") && is_own_address(url.substr(scheme.size() + 1))) return Navigation::Load;
  return Navigation::Refuse;
}

std::string normalized_address(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string(url);
  boost::urls::url u(*parsed);
  // As a web view writes a web address: no default port, and "/" for an empty path.
  const bool http = scheme_is(u.scheme(), "http"), https = scheme_is(u.scheme(), "https");
  if ((http && u.port() == "80") || (https && u.port() == "443")) u.remove_port();
  if ((http || https) && u.path().empty()) u.set_encoded_path("/");
  u.normalize();
  return std::string(u.buffer());
}

}  // namespace shell
