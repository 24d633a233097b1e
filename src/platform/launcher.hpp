#pragma once
// Starts system commands without waiting for them: the opener's URLs and the System Settings panes both go
// through `open`, so a test reads every start from one record.
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the system command `open` with these arguments and returns once it has started.
  virtual util::Result<void> open(const std::vector<std::string>& arguments) = 0;
};

}  // namespace platform
