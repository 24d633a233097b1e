#pragma once
// Hands addresses to the system's opener without waiting for what it starts: the opener's URLs and the
// System Settings panes both go through it, so a test reads every start from one record.
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the system's opener with these arguments (the command `open`, or on a Linux desktop the
  // default handler of each address) and returns once it has started.
  virtual util::Result<void> open(const std::vector<std::string>& arguments) = 0;
};

}  // namespace platform
