/*
 * Launches desktop URIs one after another and stops at the first that is refused or fails,
 * returning that error to the caller.
 */
#include "platform/linux/gio_launcher.hpp"

#include <gio/gio.h>

#include <string_view>

namespace platform::gio {
namespace {

constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

// Only the first `kSettingsScheme.size()` characters are compared, ignoring ASCII case, so
// whatever pane follows the colon still matches.
bool is_settings_pane(const std::string& address) {
  return g_ascii_strncasecmp(address.c_str(), kSettingsScheme.data(), kSettingsScheme.size()) == 0;
}

}  // namespace

util::Result<void> UriLauncher::open(const std::vector<std::string>& arguments) {
  // Addresses before a failing one have already been launched.
  for (const auto& address : arguments) {
    if (is_settings_pane(address)) return util::err("System Settings panes exist only on macOS");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
      util::Error failure{error->message};
      g_clear_error(&error);
      return failure;
    }
  }
  return {};
}

}  // namespace platform::gio
