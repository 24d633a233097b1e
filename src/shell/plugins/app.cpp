#include <fmt/format.h>

#include "shell/plugins/plugins.hpp"

namespace shell::plugins {
namespace {

using ojson = nlohmann::ordered_json;

std::string version_text(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

void answer(PluginRouter& router, std::string_view op, ojson value) {
  router.add("app", op,
             {{}, SyncOperation([value = std::move(value)](const PluginCall&) -> PluginResult { return value; })});
}

}  // namespace

void install_app(PluginRouter& router, const Context& context) {
  const auto version = version_text(context.package.version);
  answer(router, "name", context.package.name);
  answer(router, "version", version);
  // The shell is built with the program and carries its version.
  answer(router, "shell_version", version);
  answer(router, "identifier", context.identifier);
  // Null: the program does not run from an installer's bundle.
  answer(router, "bundle_type", nullptr);
}

}  // namespace shell::plugins
