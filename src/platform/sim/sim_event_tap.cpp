/*
 * Carries flags-changed events from a posting thread to the thread that runs a tap's loop.
 * Enabling a tap publishes its queue in the shared core; a post looks that queue up, appends to it
 * and wakes the loop, which runs the callback and then reports delivery. The core's mutex guards
 * the settings and the published queue pointer, while each queue has its own mutex.
 */
#include "platform/sim/sim_event_tap.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace platform::sim {

struct Delivery {
  std::uint64_t flags;
  std::function<void(bool)> done;
};

// One tap's run loop: events wait here until its thread takes them.
struct TapLoop {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Delivery> events;
};

struct SimEventTaps::Core {
  mutable std::mutex mutex;
  bool tap_fails = false;
  bool source_fails = false;
  std::size_t taps_created = 0;
  // Queue that posts go to, null until a tap is enabled. Shared ownership keeps it valid for a
  // post that is already using it.
  std::shared_ptr<TapLoop> running;
};

namespace {

class SimTap : public EventTap {
 public:
  SimTap(std::shared_ptr<SimEventTaps::Core> core, std::uint64_t mask, TapCallback callback)
      : core_(std::move(core)), mask_(mask), callback_(std::move(callback)) {}

  bool create_run_loop_source() override {
    std::lock_guard g(core_->mutex);
    return !core_->source_fails;
  }

  void add_source_and_enable() override {
    std::lock_guard g(core_->mutex);
    // A later tap replaces an earlier one as the receiver. Events posted between this call and
    // run_loop_run() wait in the queue.
    core_->running = loop_;
  }

  // Never returns normally, so the calling thread belongs to the tap from here on.
  void run_loop_run() override {
    for (;;) {
      Delivery d;
      {
        std::unique_lock l(loop_->mutex);
        loop_->ready.wait(l, [&] { return !loop_->events.empty(); });
        d = std::move(loop_->events.front());
        // The lock ends with this block, so posts can still queue while the callback runs.
        loop_->events.pop_front();
      }
      // An event the mask leaves out skips the callback but still completes with true.
      if (mask_ & kFlagsChangedMask) callback_(TapEvent{kEventFlagsChanged, d.flags});
      d.done(true);
    }
  }

 private:
  std::shared_ptr<SimEventTaps::Core> core_;
  std::uint64_t mask_;
  TapCallback callback_;
  std::shared_ptr<TapLoop> loop_ = std::make_shared<TapLoop>();
};

}  // namespace

SimEventTaps::SimEventTaps() : core_(std::make_shared<Core>()) {}

std::unique_ptr<EventTap> SimEventTaps::tap_create(std::uint64_t event_mask, TapCallback callback) {
  std::lock_guard g(core_->mutex);
  if (core_->tap_fails) return nullptr;
  ++core_->taps_created;
  return std::make_unique<SimTap>(core_, event_mask, std::move(callback));
}

void SimEventTaps::set_tap_fails(bool fails) {
  std::lock_guard g(core_->mutex);
  core_->tap_fails = fails;
}

void SimEventTaps::set_source_fails(bool fails) {
  std::lock_guard g(core_->mutex);
  core_->source_fails = fails;
}

bool SimEventTaps::tap_fails() const {
  std::lock_guard g(core_->mutex);
  return core_->tap_fails;
}

bool SimEventTaps::source_fails() const {
  std::lock_guard g(core_->mutex);
  return core_->source_fails;
}

std::size_t SimEventTaps::taps_created() const {
  std::lock_guard g(core_->mutex);
  return core_->taps_created;
}

void SimEventTaps::post_flags_changed(std::uint64_t flags, std::function<void(bool)> done) {
  std::shared_ptr<TapLoop> loop;
  {
    std::lock_guard g(core_->mutex);
    loop = core_->running;
  }
  // Runs on the poster's thread, after the core's lock is released, so `done` may call back into
  // this class.
  if (!loop) return done(false);
  {
    std::lock_guard g(loop->mutex);
    loop->events.push_back({flags, std::move(done)});
  }
  loop->ready.notify_one();
}

bool SimEventTaps::post_flags_changed_and_wait(std::uint64_t flags) {
  // Shared with the callback because the wait below can give up first; a late delivery then still
  // has a live promise to set.
  auto delivered = std::make_shared<std::promise<bool>>();
  auto result = delivered->get_future();
  post_flags_changed(flags, [delivered](bool ok) { delivered->set_value(ok); });
  return result.wait_for(std::chrono::seconds(2)) == std::future_status::ready && result.get();
}

}  // namespace platform::sim
