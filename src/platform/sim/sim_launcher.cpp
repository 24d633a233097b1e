/*
 * Keeps the argument list of each successful start under a mutex.
 */
#include "platform/sim/sim_launcher.hpp"

namespace platform::sim {

util::Result<void> SimLauncher::open(const std::vector<std::string>& arguments) {
  std::lock_guard g(mutex_);
  // A refused start is not recorded, and the failure repeats until set_failure() gets nullopt.
  if (failure_) return util::err(*failure_);
  opened_.push_back(arguments);
  return {};
}

std::vector<std::vector<std::string>> SimLauncher::opened() const {
  std::lock_guard g(mutex_);
  return opened_;
}

void SimLauncher::set_failure(std::optional<std::string> error) {
  std::lock_guard g(mutex_);
  failure_ = std::move(error);
}

}  // namespace platform::sim
