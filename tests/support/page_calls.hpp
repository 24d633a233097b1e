#pragma once
// Commands invoked as the pages invoke them: through the application's dispatcher, so the start and
// stop commands of one subsystem begin in the order they were invoked, and a test sees how long a
// command waited for its answer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/dispatch.hpp"

namespace testsupport {

class PageCall {
 public:
  using Clock = std::chrono::steady_clock;

  // The answer, waiting at most `limit` for it.
  std::optional<shell::CommandResult> wait(Clock::duration limit) const {
    std::unique_lock l(state_->mutex);
    if (!state_->cv.wait_for(l, limit, [&] { return state_->result.has_value(); })) return std::nullopt;
    return state_->result;
  }
  bool answered() const {
    std::lock_guard g(state_->mutex);
    return state_->result.has_value();
  }
  // From the invocation to the answer, once answered.
  Clock::duration took() const {
    std::lock_guard g(state_->mutex);
    return state_->answered_at - state_->invoked_at;
  }

 private:
  friend PageCall invoke(const shell::AppHandle& app, std::string command, nlohmann::json args);
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<shell::CommandResult> result;
    Clock::time_point invoked_at = Clock::now();
    Clock::time_point answered_at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Invokes `command` from the main window through the application's command table. A command of the
// runtime answers later, on a worker.
inline PageCall invoke(const shell::AppHandle& app, std::string command, nlohmann::json args = nlohmann::json::object()) {
  PageCall call;
  shell::Invocation inv{std::move(command), shell::InvokeBody(std::move(args)), app, "main",
                        [state = call.state_](shell::CommandResult r) {
                          std::lock_guard g(state->mutex);
                          state->answered_at = PageCall::Clock::now();
                          state->result = std::move(r);
                          state->cv.notify_all();
                        }};
  if (!app::dispatch_command(inv)) inv.respond(util::err("command `" + inv.command + "` not found"));
  return call;
}

}  // namespace testsupport
