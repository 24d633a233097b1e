/*
 * Runs posted jobs one at a time, in posting order, on a thread that sleeps while the queue is
 * empty.
 */
#include "platform/sim/audio_thread.hpp"

#include <future>
#include <utility>

namespace platform::sim {

// The header declares thread_ last, so the mutex, queue and flag exist before run() starts.
AudioThread::AudioThread() : thread_([this] { run(); }) {}

AudioThread::~AudioThread() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void AudioThread::post(std::function<void()> job) {
  {
    std::lock_guard g(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void AudioThread::sleep_until(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, t, [&] { return stopping_; });
}

// Must not be called from a job, since the marker would queue behind the job waiting for it.
void AudioThread::drain() {
  std::promise<void> done;
  auto ran = done.get_future();
  post([&done] { done.set_value(); });
  ran.wait();
}

void AudioThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Empty here means stopping, so jobs queued before shutdown still run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked so a job can call post() or sleep_until(), which take this mutex.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace platform::sim
