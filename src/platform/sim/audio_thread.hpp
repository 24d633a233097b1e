#pragma once
// A serial worker thread for the simulated audio stand-ins: the thread their callbacks run on, as a
// device's capture thread or a delivery queue would be.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::sim {

class AudioThread {
 public:
  AudioThread();
  ~AudioThread();  // runs what is still queued, without pacing waits, then joins
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  void post(std::function<void()> job);
  // For jobs: sleeps until `t`, or less when the thread is shutting down.
  void sleep_until(std::chrono::steady_clock::time_point t);
  // Waits until every job posted before the call has run.
  void drain();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::sim
