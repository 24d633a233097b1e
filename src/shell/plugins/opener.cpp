#include <boost/url/parse.hpp>

#include <algorithm>

#include "platform/platform.hpp"
#include "shell/capability.hpp"
#include "shell/plugins/plugins.hpp"

namespace shell::plugins {

void install_opener(PluginRouter& router) {
  router.add(
      "opener", "open_url",
      {{{"url", PluginArgType::String}}, SyncOperation([](const PluginCall& c) -> PluginResult {
         const auto url = c.args.str("url");
         const bool allowed =
             std::any_of(c.scope.begin(), c.scope.end(), [&](const std::string& p) { return glob_match(p, url); });
         // `open` is handed nothing but a well-formed URI the scope allows; a fragment is part of a link.
         if (!allowed || !boost::urls::parse_uri(url))
           return util::err("plugin operation `opener.open_url` refused: the opener's scope does not allow this URL");
         if (auto r = platform::launcher().open({url}); !r) return std::move(r).take_error();
         return nlohmann::ordered_json(nullptr);
       })});
}

}  // namespace shell::plugins
