#pragma once
// The simulated event taps: a tap's run loop waits for flags-changed events posted by a test or by the
// stdio `fn` action and runs the tap's callback for each on the run loop's own thread. Creating a tap or
// its run-loop source can be made to fail.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event_tap.hpp"

namespace platform::sim {

class SimEventTaps : public EventTaps {
 public:
  SimEventTaps();
  std::unique_ptr<EventTap> tap_create(std::uint64_t event_mask, TapCallback callback) override;

  void set_tap_fails(bool fails);
  void set_source_fails(bool fails);
  bool tap_fails() const;
  bool source_fails() const;
  // Taps created so far (refused ones not counted).
  std::size_t taps_created() const;

  // One flags-changed event for the tap whose run loop runs. `done(true)` runs on the tap's thread once
  // its callback has returned; `done(false)` runs at once when no tap's run loop runs.
  void post_flags_changed(std::uint64_t flags, std::function<void(bool delivered)> done);
  // The same, waiting at most two seconds for the delivery.
  bool post_flags_changed_and_wait(std::uint64_t flags);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::sim
