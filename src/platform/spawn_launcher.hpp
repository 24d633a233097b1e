#pragma once
// The launcher of the system command `open` found on the search path: starts it with the arguments as
// they are (no shell), SIGPIPE at its default disposition and no signal blocked, and does not wait for it.
#include "platform/launcher.hpp"

namespace platform {

class SpawnLauncher : public Launcher {
 public:
  util::Result<void> open(const std::vector<std::string>& arguments) override;
};

}  // namespace platform
