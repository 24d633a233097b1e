/*
 * Sorts the install functions into those run for every shell and those picked by plugin name.
 */
#include "shell/plugins/plugins.hpp"
#include "shell/shell.hpp"

namespace shell::plugins {

void install_core(PluginRouter& router, Shell& shell) {
  install_app(router, shell.context());
  install_events(router, shell.app());
  install_windows(router, shell);
}

void install_plugin(PluginRouter& router, std::string_view name, const AppHandle& app) {
  if (name == "http") install_http(router);
  if (name == "opener") install_opener(router);
  // Only the store keeps files, so the data directory is asked for here alone.
  if (name == "store") install_store(router, app.app_data_dir());
}

}  // namespace shell::plugins
