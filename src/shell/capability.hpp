#pragma once
// The capability the shell checks every plugin call against: the windows it covers (label patterns),
// whether only the application's own pages get it, the operations it grants by plugin, and each
// plugin's scope.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace shell {

// `*` matches any run of characters (slashes too), `?` any one character, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A label pattern: label characters (letters, digits, `-/:_`) with `*` and `?`, not empty.
util::Result<void> check_label_pattern(std::string_view pattern);

// Whether `url` is an absolute URL on the origin of `pattern` ("scheme://host[:port]" + path glob, as
// "https://api.example.com/**") with a path the glob matches. Both are compared as parsed, never as text.
bool url_in_scope(std::string_view pattern, std::string_view url);

struct Capability {
  std::vector<std::string> windows;
  bool local_pages_only = true;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> operations;
  std::map<std::string, std::vector<std::string>, std::less<>> scopes;

  // Refuses a call of `plugin`.`op` from the page in `label` with the shell's own error.
  util::Result<void> check(std::string_view plugin, std::string_view op, std::string_view label, bool local_page) const;
  // The plugin's scope; empty when it has none.
  const std::vector<std::string>& scope(std::string_view plugin) const;
};

}  // namespace shell
