#pragma once
// A process-wide slot: a lazily made, mutex-guarded value. It is locked only to copy, put or take its
// value; `lock()` exists for the few places that must hold it across several steps.
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <class T>
class Slot {
 public:
  class Locked {
   public:
    explicit Locked(Slot& s) : lock_(s.mutex_), value_(s.value_) {}
    Locked(Slot& s, std::adopt_lock_t) : lock_(s.mutex_, std::adopt_lock), value_(s.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked lock() { return Locked(*this); }

  // For callers that must never wait, such as capture callbacks.
  std::optional<Locked> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Locked>(std::in_place, *this, std::adopt_lock);
  }

  T get() {
    std::lock_guard g(mutex_);
    return value_;
  }

  T replace(T v) {
    std::lock_guard g(mutex_);
    return std::exchange(value_, std::move(v));
  }

  void put(T v) { (void)replace(std::move(v)); }

  T take() { return replace(T{}); }

 private:
  std::mutex mutex_;
  T value_{};
};

// Declares `name()` returning the one process-wide slot of that type, made on first use.
#define ORVANE_SLOT(name, ...)                  \
  inline ::util::Slot<__VA_ARGS__>& name() {    \
    static ::util::Slot<__VA_ARGS__> slot;      \
    return slot;                                \
  }

}  // namespace util
