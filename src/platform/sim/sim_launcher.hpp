#pragma once
// The simulated launcher: records each start instead of spawning; a set failure text makes starts fail.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher.hpp"

namespace platform::sim {

class SimLauncher : public Launcher {
 public:
  util::Result<void> open(const std::vector<std::string>& arguments) override;

  // The argument lists of the starts so far, oldest first.
  std::vector<std::vector<std::string>> opened() const;
  void set_failure(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> opened_;
  std::optional<std::string> failure_;
};

}  // namespace platform::sim
