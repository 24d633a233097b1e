#pragma once
// The simulated workspace: a settable frontmost application and set of running ones, by process id;
// every activation is recorded.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/workspace.hpp"

namespace platform::sim {

class SimWorkspace : public Workspace {
 public:
  std::shared_ptr<RunningApplication> frontmost_application() override;
  std::shared_ptr<RunningApplication> running_application_with_process_identifier(std::int32_t pid) override;

  // None: no application is frontmost. The frontmost one counts as running.
  void set_frontmost(std::optional<std::int32_t> pid);
  void set_running(std::set<std::int32_t> pids);
  // The process ids activated so far, oldest first.
  std::vector<std::int32_t> activated() const;

  struct State;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct SimWorkspace::State {
  mutable std::mutex mutex;
  std::optional<std::int32_t> frontmost;
  std::set<std::int32_t> running;
  std::vector<std::int32_t> activated;
};

}  // namespace platform::sim
