/*
 * Decides whether a page may make a plugin call, and matches the globs and URLs that permissions
 * are written in. `check` tests the operation, then the window label, then whether the page is
 * local, and the first failure words the refusal. `glob_match` serves both window labels and the
 * paths in `url_in_scope`; `scope` hands out a plugin's patterns without matching them.
 */
#include "shell/capability.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "shell/plugin.hpp"
#include "util/echo.hpp"

namespace shell {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts are needed because `std::tolower` is undefined for most negative values, which a
    // plain `char` may hold.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The port a URL reaches: its own, or its scheme's default.
std::uint16_t effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return iequals(u.scheme(), "https") ? 443 : iequals(u.scheme(), "http") ? 80 : 0;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never exponential.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal case, so a `*` in the text cannot use up the pattern's `*` as an
    // ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The latest `*` takes one more character and matching restarts behind it. For `a*c` on
      // `abcc` it takes `b`, then `bc`, and the last `c` matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

util::Result<void> check_label_pattern(std::string_view pattern) {
  if (pattern.empty()) return util::err("a window label pattern is empty");
  for (char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '/' && c != ':' && c != '_' && c != '*' && c != '?')
      return util::err(fmt::format("the window label pattern `{}` holds a character a label cannot", pattern));
  }
  return {};
}

bool url_in_scope(std::string_view pattern, std::string_view url) {
  auto p = boost::urls::parse_uri(pattern);
  auto u = boost::urls::parse_uri(url);
  if (!p || !u || !u->has_authority()) return false;
  if (!iequals(p->scheme(), u->scheme()) || !iequals(p->encoded_host(), u->encoded_host()) ||
      effective_port(*p) != effective_port(*u))
    return false;
  std::string_view path = u->encoded_path();
  return glob_match(p->encoded_path(), path.empty() ? "/" : path);
}

util::Result<void> Capability::check(std::string_view plugin, std::string_view op, std::string_view label,
                                     bool local_page) const {
  auto facility = operations.find(plugin);
  if (facility == operations.end() || !facility->second.contains(op))
    return util::err(fmt::format("{} is not allowed: no capability grants it", operation_name(plugin, op)));
  if (std::none_of(windows.begin(), windows.end(), [&](const std::string& w) { return glob_match(w, label); }))
    return util::err(fmt::format("{} is not allowed: no capability covers window `{}`", operation_name(plugin, op),
                                 util::echo(label)));
  if (local_pages_only && !local_page)
    return util::err(fmt::format("{} is not allowed: the page in window `{}` is not one of the application's own",
                                 operation_name(plugin, op), util::echo(label)));
  return {};
}

const std::vector<std::string>& Capability::scope(std::string_view plugin) const {
  // Static, so the returned reference stays valid when the plugin has no scope.
  static const std::vector<std::string> none;
  auto it = scopes.find(plugin);
  return it == scopes.end() ? none : it->second;
}

}  // namespace shell
