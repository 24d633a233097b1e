/*
 * Hands out application handles that share the workspace's state, so an activation through a
 * handle shows up in `activated()`. The state's mutex guards each read and write of it, and
 * results are returned as copies or new handles.
 */
#include "platform/sim/sim_workspace.hpp"

namespace platform::sim {
namespace {

class SimApplication : public RunningApplication {
 public:
  SimApplication(std::shared_ptr<SimWorkspace::State> s, std::int32_t pid) : s_(std::move(s)), pid_(pid) {}
  std::optional<std::int32_t> process_identifier() override { return pid_; }
  // Ignores the options and reports success even if the process has since left the running set;
  // repeated activations are recorded again.
  bool activate_with_options(std::uint64_t) override {
    std::lock_guard g(s_->mutex);
    s_->activated.push_back(pid_);
    return true;
  }

 private:
  std::shared_ptr<SimWorkspace::State> s_;
  std::int32_t pid_;
};

}  // namespace

std::shared_ptr<RunningApplication> SimWorkspace::frontmost_application() {
  std::lock_guard g(state_->mutex);
  if (!state_->frontmost) return nullptr;
  return std::make_shared<SimApplication>(state_, *state_->frontmost);
}

std::shared_ptr<RunningApplication> SimWorkspace::running_application_with_process_identifier(std::int32_t pid) {
  std::lock_guard g(state_->mutex);
  // An empty `frontmost` compares unequal to any pid, so the running set then decides alone. With
  // frontmost 7 and running {9}, both 7 and 9 are found and 8 gives null.
  if (state_->frontmost != pid && !state_->running.contains(pid)) return nullptr;
  return std::make_shared<SimApplication>(state_, pid);
}

void SimWorkspace::set_frontmost(std::optional<std::int32_t> pid) {
  std::lock_guard g(state_->mutex);
  state_->frontmost = pid;
}

void SimWorkspace::set_running(std::set<std::int32_t> pids) {
  std::lock_guard g(state_->mutex);
  state_->running = std::move(pids);
}

std::vector<std::int32_t> SimWorkspace::activated() const {
  std::lock_guard g(state_->mutex);
  return state_->activated;
}

}  // namespace platform::sim
