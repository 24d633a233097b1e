#pragma once
// The real launcher: starts the system command `open` found on the search path, with the arguments as
// they are (no shell), and does not wait for it.
#include "platform/launcher.hpp"

namespace platform {

class SpawnLauncher : public Launcher {
 public:
  util::Result<void> open(const std::vector<std::string>& arguments) override;
};

}  // namespace platform
