/*
 * Callers record the step they are on in atomics, and a watchdog thread polls those records about
 * every 250 ms. Once a step has outlasted the limit, the thread writes all callers and the shared
 * state to stderr and exits the process with code 1. The watchdog keeps bare pointers, so the
 * callers must outlive it.
 */
#include "progress.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Progress::step(const char* what, std::uint64_t detail) {
  what_.store(what);
  detail_.store(detail);
  since_ns_.store(ns_of(Clock::now()));
  steps_.fetch_add(1);
}

Clock::duration Progress::stuck_for(Clock::time_point now) const {
  return std::chrono::nanoseconds(ns_of(now) - since_ns_.load());
}

std::string Progress::describe(Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(stuck_for(now)).count();
  // The constructor's "starting" counts as a step: after one more call `steps_` is 2 and this
  // prints 1.
  return fmt::format("{}: {} ({}) for {:.1f} s, after {} steps", who_, what_.load(), detail_.load(), seconds,
                     steps_.load() - 1);
}

// `thread_` is declared last, so `watch()` starts with the other members already built.
Watchdog::Watchdog(std::vector<const Progress*> callers, std::chrono::seconds limit, std::function<std::string()> state)
    : callers_(std::move(callers)), limit_(limit), state_(std::move(state)), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard g(mutex_);
    // Set under the mutex, or the notification could fall between the waiter's check and its
    // sleep.
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return done_; })) {
    const auto now = Clock::now();
    bool stuck = false;
    // A step begun after `now` was read gives a negative time, which is not stuck.
    for (const auto* c : callers_) stuck = stuck || c->stuck_for(now) > limit_;
    if (!stuck) continue;
    std::string dump = fmt::format("[  FAILED  ] soak: a caller made no progress for {} s\n", limit_.count());
    for (const auto* c : callers_) dump += "  " + c->describe(now) + "\n";
    dump += "  state: " + state_() + "\n";
    std::fputs(dump.c_str(), stderr);
    std::fflush(stderr);
    // A stuck caller cannot be joined, so the test cannot end normally.
    std::_Exit(1);
  }
}

}  // namespace soak
