/*
 * Switches capture protection in two passes, first over the shell's windows and then over the
 * process's native ones, and offers each direction as a command built from one shared body.
 */
#include "llm/screen_share.hpp"

#include "platform/platform.hpp"
#include "shell/window.hpp"

namespace llm {

void set_all_windows_protection(const shell::AppHandle& app, Protection protection) {
  const bool protect = protection == Protection::On;
  // The result is discarded, so a window that fails does not stop the loop.
  for (auto& w : app.windows()) (void)w->set_content_protected(protect);
  // Every window of the process: panels and windows the shell keeps for itself as well.
  for (auto& ns : platform::current().windows()) {
    if (!ns) continue;
    ns->set_sharing_type(protect ? platform::kSharingNone : platform::kSharingReadOnly);
  }
}

std::vector<shell::CommandRow> screen_share_command_rows() {
  auto row = [](std::string_view name, Protection protection) {
    // Captured by value because the body outlives this call to `row`.
    return shell::CommandRow{name, {}, shell::MainBody([protection](const shell::Args&, const shell::AppHandle& app) {
                               set_all_windows_protection(app, protection);
                               return shell::null_reply();
                             })};
  };
  return {row("set_all_windows_content_protected", Protection::On),
          row("set_all_windows_content_unprotected", Protection::Off)};
}

}  // namespace llm
