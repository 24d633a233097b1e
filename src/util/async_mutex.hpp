#pragma once
// An asynchronous mutex and the slot built on it, for values that asynchronous code holds while it waits
// (the audio queue's sender, the language-switch sender). Waiting for the lock suspends the coroutine
// instead of blocking its thread; capture callbacks use `try_lock` and never wait.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace util {

class AsyncMutex {
 public:
  AsyncMutex() : permit_(boost::asio::system_executor(), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> lock() {
    co_await permit_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  }
  bool try_lock() { return permit_.try_send(boost::system::error_code{}); }
  void unlock() { permit_.try_receive([](boost::system::error_code) {}); }

 private:
  // Holding the lock is holding the channel's one buffered element.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

template <class T>
class AsyncSlot {
 public:
  class Locked {
   public:
    Locked(AsyncSlot& s) : slot_(&s) {}
    Locked(Locked&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (slot_) slot_->mutex_.unlock();
    }
    T& operator*() { return slot_->value_; }
    T* operator->() { return &slot_->value_; }

   private:
    AsyncSlot* slot_;
  };

  boost::asio::awaitable<Locked> lock() {
    co_await mutex_.lock();
    co_return Locked(*this);
  }

  std::optional<Locked> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Locked>(std::in_place, *this);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

#define ORVANE_ASYNC_SLOT(name, ...)                \
  inline ::util::AsyncSlot<__VA_ARGS__>& name() {   \
    static ::util::AsyncSlot<__VA_ARGS__> slot;     \
    return slot;                                    \
  }

}  // namespace util
