/*
 * Tests the bounded queue between senders and a receiver, the wakeup that several queues can
 * share, and the slot guarded by an asynchronous lock. Most tests drive coroutines on a private
 * io_context in the test's own thread, so their steps happen in a fixed order. Two tests use real
 * threads: one leaves a runtime task waiting while the process exits, the other races a sender
 * against a closing receiver.
 */
#include "util/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "net/runtime.hpp"
#include "util/async_mutex.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs one coroutine to its end on a fresh io_context and returns its result. fut.get() rethrows
// an exception that left the coroutine, so it fails the calling test.
template <class F>
auto run(F&& coro) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::forward<F>(coro), asio::use_future);
  io.run();
  return fut.get();
}

TEST(Queue, TrySendReportsFullAndClosed) {
  auto [tx, rx] = util::make_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), util::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), util::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), util::SendStatus::Full);
  rx.close();
  // Two items still fill the queue here, so Closed rather than Full shows that a closed receiver
  // is reported ahead of a lack of room.
  EXPECT_EQ(tx.try_send(4), util::SendStatus::Closed);
}

TEST(Queue, ReceiverGetsQueuedItemsThenClosedAfterLastSender) {
  auto [tx, rx] = util::make_queue<int>(4);
  // A copied sender counts as a sender of its own: resetting tx leaves the queue open, and it
  // closes only when tx2 is reset as well.
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(1), util::SendStatus::Sent);
  ASSERT_EQ(tx2.try_send(2), util::SendStatus::Sent);
  tx.reset();
  std::optional<int> out;
  EXPECT_EQ(rx.try_receive(out), util::Receiver<int>::Poll::Item);
  EXPECT_EQ(out, 1);
  tx2.reset();
  auto got = run([&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> v;
    v.push_back(co_await rx.receive());
    // The last sender went away with item 2 still queued. That item is delivered first, and only
    // this receive reports the end with an empty optional.
    v.push_back(co_await rx.receive());
    co_return v;
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{2, std::nullopt}));
}

TEST(Queue, WaitingSendResumesWhenRoomAppears) {
  asio::io_context io;
  auto [tx, rx] = util::make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), util::SendStatus::Sent);
  bool sent = false;
  asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(2); }, asio::detached);
  // The time limit is needed because the send cannot finish while item 1 takes up the only place.
  io.run_for(20ms);
  EXPECT_FALSE(sent);
  std::optional<int> out;
  ASSERT_EQ(rx.try_receive(out), util::Receiver<int>::Poll::Item);
  // A context that ran out of work is stopped, and running it again would return at once without
  // this restart.
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(sent);
}

TEST(Queue, CancelledWaitLosesNoItem) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = util::make_queue<int>(4);
  auto got = run([&]() -> asio::awaitable<std::optional<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    // The operator cancels the side that loses. Index 1 means the timer won, so the queue wait was
    // cancelled before any item came.
    auto first = co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(tx.try_send(7), util::SendStatus::Sent);
    // Item 7 must go to this new receive and not be used up by the cancelled wait.
    co_return co_await rx.receive();
  });
  EXPECT_EQ(got, 7);
}

TEST(Queue, SharedWakeupHearsEveryQueueAndMissesNothing) {
  auto [tx_a, rx_a] = util::make_queue<int>(4);
  auto [tx_b, rx_b] = util::make_queue<int>(4);
  ASSERT_EQ(tx_a.try_send(1), util::SendStatus::Sent);
  auto wake = std::make_shared<util::Wakeup>();
  // An item queued before watching wakes at once; a later item and the close of another queue wake too.
  rx_a.wake_also(wake);
  rx_b.wake_also(wake);
  run([&]() -> asio::awaitable<void> { co_await wake->wait(); });
  ASSERT_EQ(tx_b.try_send(2), util::SendStatus::Sent);
  run([&]() -> asio::awaitable<void> { co_await wake->wait(); });
  std::optional<int> out;
  // The queue is drained before its only sender goes, so the next wakeup comes from the close, and
  // the poll after it can report Closed instead of an item.
  ASSERT_EQ(rx_b.try_receive(out), util::Receiver<int>::Poll::Item);
  tx_b.reset();
  run([&]() -> asio::awaitable<void> { co_await wake->wait(); });
  EXPECT_EQ(rx_b.try_receive(out), util::Receiver<int>::Poll::Closed);
}

TEST(Queue, TryCloseKeepsAQueuedItemAndThenRefusesSenders) {
  auto [tx, rx] = util::make_queue<int>(4);
  ASSERT_EQ(tx.try_send(1), util::SendStatus::Sent);
  // try_close refuses while an item is queued and leaves the queue as it was, so the item can
  // still be received.
  EXPECT_FALSE(rx.try_close());
  std::optional<int> out;
  ASSERT_EQ(rx.try_receive(out), util::Receiver<int>::Poll::Item);
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(rx.try_close());
  EXPECT_EQ(tx.try_send(2), util::SendStatus::Closed);
  // A waiting send on a closed queue has to finish with false; no receiver will ever make room for
  // it.
  EXPECT_FALSE(run([&, tx = tx]() mutable -> asio::awaitable<bool> { co_return co_await tx.send(3); }));
}

// A receiver that ends early gets back every item a sender was told was queued, and later sends are refused.
TEST(Queue, CloseAndTakeHandsBackWhatWasQueued) {
  auto [tx, rx] = util::make_queue<int>(4);
  ASSERT_EQ(tx.try_send(1), util::SendStatus::Sent);
  ASSERT_EQ(tx.try_send(2), util::SendStatus::Sent);
  EXPECT_EQ(rx.close_and_take(), (std::deque<int>{1, 2}));
  EXPECT_EQ(tx.try_send(3), util::SendStatus::Closed);
  EXPECT_TRUE(rx.close_and_take().empty());
}

// A task of the runtime still waiting on a queue when the process exits, with the queue made before the
// runtime: the exit lets it go without reaching into the runtime's pool after the pool has gone.
TEST(QueueDeathTest, ARuntimeTaskWaitingAtExitIsLetGoCleanly) {
  // The threadsafe style runs the test program afresh for the child instead of continuing from a
  // fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto queue = util::make_queue<int>(1);
        std::atomic<bool> waiting{false};
        net::spawn(
            [](util::Receiver<int> rx, std::atomic<bool>& waiting) -> asio::awaitable<void> {
              // The flag is set just before the receive starts, so the main thread sleeps a little
              // longer after seeing it to let the task really suspend.
              waiting = true;
              (void)co_await rx.receive();
            }(std::move(queue.second), waiting),
            "waiting at exit");
        while (!waiting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A receiver that closes whenever it finds its queue empty, against senders on other threads: every item a
// sender was told was queued is received, and every other one was refused.
TEST(Queue, TryCloseNeverThrowsAwayAnAcceptedItem) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Three sends go into two places, so a send may end as Sent, Full or Closed, depending on
    // timing.
    auto [tx, rx] = util::make_queue<int>(2);
    std::atomic<int> accepted{0};
    std::thread sender([&accepted, tx = std::move(tx)]() mutable {
      for (int i = 0; i < 3; ++i)
        if (tx.try_send(i) == util::SendStatus::Sent) ++accepted;
    });
    int received = 0;
    std::optional<int> out;
    for (;;) {
      while (rx.try_receive(out) == util::Receiver<int>::Poll::Item) ++received;
      // An item that arrives between the last poll and this call makes it return false, and the
      // loop goes round to receive it. Once it returns true, no send is accepted any more.
      if (rx.try_close()) break;
    }
    // The join must come before the comparison: an item can be received before its sender has
    // added it to accepted.
    sender.join();
    ASSERT_EQ(received, accepted.load()) << "round " << round;
  }
}

TEST(AsyncSlot, TryLockFailsWhileHeld) {
  util::AsyncSlot<int> slot;
  run([&]() -> asio::awaitable<void> {
    auto held = co_await slot.lock();
    *held = 5;
    EXPECT_FALSE(slot.try_lock().has_value());
  });
  // The coroutine has ended and its guard released the lock, so the slot can be taken again, and
  // the 5 written under the first lock is still there.
  auto again = slot.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 5);
}

}  // namespace
