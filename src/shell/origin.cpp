#include "shell/origin.hpp"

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

}  // namespace

bool is_local_url(std::string_view url) {
  if (scheme_of(url).empty()) return !url.starts_with("//");
  if (!url.starts_with(kAppOrigin)) return false;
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

}  // namespace shell
