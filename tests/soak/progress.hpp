#pragma once
// What each caller of the soak is doing and since when, and a watchdog that ends the run with a dump of
// every caller once one of them has been stuck on one step for too long (a deadlock or an unbounded
// wait): the program cannot carry on past a caller that never returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

class Progress {
 public:
  explicit Progress(const char* who) : who_(who) { step("starting"); }

  // A new step begins: `what` must be a literal, `detail` says which session or item it concerns.
  void step(const char* what, std::uint64_t detail = 0);
  // One line: who, the step, for how long, and how many steps came before it.
  std::string describe(std::chrono::steady_clock::time_point now) const;
  std::chrono::steady_clock::duration stuck_for(std::chrono::steady_clock::time_point now) const;

 private:
  const char* who_;
  std::atomic<const char*> what_{""};
  std::atomic<std::uint64_t> detail_{0};
  std::atomic<std::int64_t> since_ns_{0};
  std::atomic<std::uint64_t> steps_{0};
};

class Watchdog {
 public:
  // `state` describes the shared state beside the callers; it must not wait for any lock.
  Watchdog(std::vector<const Progress*> callers, std::chrono::seconds limit, std::function<std::string()> state);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch();

  std::vector<const Progress*> callers_;
  std::chrono::seconds limit_;
  std::function<std::string()> state_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace soak
