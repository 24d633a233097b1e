#pragma once
// Bounded queues with sender and receiver handles.
//
// `try_send` never waits and says whether the queue was full or closed; `send` waits for room. The queue
// closes for its receiver when its last sender is released: the receiver still gets every item queued
// before that, then "closed" (nullopt). Dropping the receiver closes the queue for the senders and throws
// away what was queued; `close_and_take` hands it back instead, and `try_close` closes only when nothing
// is queued.
//
// Every wait is on a one-element signal channel, never on the items themselves, so a cancelled receive
// or `wait_ready` loses no item. A task that waits on several queues and timers at once shares one
// `Wakeup` among them (`wake_also`) and polls with `try_receive`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

enum class SendStatus { Sent, Full, Closed };

// One wake-up shared by several receivers, for a task that waits on all of them (and on timers) at once:
// it waits here, then polls each source with `try_receive`. Wake-ups coalesce and are never lost: one
// that arrives while nobody waits is kept for the next wait.
class Wakeup {
 public:
  Wakeup() : signal_(boost::asio::system_executor(), 1) {}
  void notify() { (void)signal_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() { co_await signal_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap)
      : capacity(cap), data_signal(boost::asio::system_executor(), 1), room_signal(boost::asio::system_executor(), 1) {}

  static void notify(Signal& s) { (void)s.try_send(boost::system::error_code{}); }
  // Called with the mutex held whenever the receiver has something new: an item or the close.
  void notify_receiver() {
    notify(data_signal);
    if (watcher) watcher->notify();
  }

  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wakeup> watcher;
  Signal data_signal;
  Signal room_signal;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  SendStatus try_send(T item) {
    if (!state_) return SendStatus::Closed;
    std::lock_guard g(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::Closed;
    if (state_->items.size() >= state_->capacity) return SendStatus::Full;
    state_->items.push_back(std::move(item));
    state_->notify_receiver();
    return SendStatus::Sent;
  }

  // Waits for room; false when the receiver is gone.
  boost::asio::awaitable<bool> send(T item) {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      {
        std::lock_guard g(state->mutex);
        if (!state->receiver_alive) {
          detail::QueueState<T>::notify(state->room_signal);
          co_return false;
        }
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(item));
          state->notify_receiver();
          // Pass the wake-up on: another sender may be waiting for the room left.
          if (state->items.size() < state->capacity) detail::QueueState<T>::notify(state->room_signal);
          co_return true;
        }
      }
      auto [ec] = co_await state->room_signal.async_receive(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
  }

  // Releases this handle now rather than at destruction.
  void reset() {
    release();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    if (--state_->senders == 0) state_->notify_receiver();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // An item, or nullopt once the queue is empty and closed. Never waits.
  enum class Poll { Item, Empty, Closed };
  Poll try_receive(std::optional<T>& out) {
    std::lock_guard g(state_->mutex);
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      detail::QueueState<T>::notify(state_->room_signal);
      return Poll::Item;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // From now on `w` is woken too whenever an item is queued or the queue closes, and at once when
  // that has already happened.
  void wake_also(std::shared_ptr<Wakeup> w) {
    std::lock_guard g(state_->mutex);
    state_->watcher = std::move(w);
    if (!state_->items.empty() || state_->senders == 0) state_->watcher->notify();
  }

  // Completes when an item is queued or the queue has closed; takes nothing, so it is safe to cancel.
  boost::asio::awaitable<void> wait_ready() {
    for (;;) {
      {
        std::lock_guard g(state_->mutex);
        if (!state_->items.empty() || state_->senders == 0) co_return;
      }
      co_await state_->data_signal.async_receive(boost::asio::use_awaitable);
    }
  }

  // The next item, or nullopt after the last item once every sender is released.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      if (try_receive(out) != Poll::Empty) co_return out;
      co_await wait_ready();
    }
  }

  void close() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    detail::QueueState<T>::notify(state_->room_signal);
  }

  // Closes the queue as `close` does and hands back what was still queued, so that a receiver that ends
  // early can answer for every item a sender was told was queued.
  std::deque<T> close_and_take() {
    if (!state_) return {};
    std::lock_guard g(state_->mutex);
    state_->receiver_alive = false;
    detail::QueueState<T>::notify(state_->room_signal);
    return std::exchange(state_->items, {});
  }

  // Closes the queue as `close` does, but only while nothing is queued; false, and nothing changes, when
  // an item is waiting. A receiver that ends when it finds nothing to do closes this way, so an item a
  // sender was told was queued is never thrown away: from here on a send is refused instead.
  bool try_close() {
    if (!state_) return true;
    std::lock_guard g(state_->mutex);
    if (!state_->items.empty()) return false;
    state_->receiver_alive = false;
    detail::QueueState<T>::notify(state_->room_signal);
    return true;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace util
