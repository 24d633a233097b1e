#pragma once
// The launcher of a Linux desktop: each argument is an address handed to the desktop's default handler
// for its scheme, found through GIO as `xdg-open` finds it, and started without waiting for it. The
// privacy panes of macOS's System Settings have no counterpart here and are refused.
#include "platform/launcher.hpp"

namespace platform::gio {

class UriLauncher : public Launcher {
 public:
  util::Result<void> open(const std::vector<std::string>& arguments) override;
};

}  // namespace platform::gio
