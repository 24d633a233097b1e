#pragma once
// The owner of the one live transcription session: its record (the mark of the newest claim and that
// session's own running flag) behind one asynchronous lock. Every start, stop and task end changes the
// session's shared state (`RUNNING`, the queue senders and capture streams in their slots, the pages'
// events) while holding it. A start claims the session and gets a mark; no claim can happen while another
// holder looks, so a start or task whose mark is no longer current knows that a newer session exists
// and leaves that session's flag, slots and pages alone.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "soniox/state.hpp"
#include "util/async_mutex.hpp"

namespace soniox {

class SessionOwner {
 public:
  using Mark = std::uint64_t;

  struct Record {
    Mark mark = 0;  // of the newest claim
    // The newest session's own flag: its capture callbacks hold it, so a stop silences them even when a
    // newer session sets `RUNNING` again before their stream is released.
    std::shared_ptr<std::atomic<bool>> running;
  };

  class [[nodiscard]] Hold {
   public:
    // Sets `RUNNING` from false to true and gives the new session's mark; nothing while a session runs.
    std::optional<Mark> claim();
    // The running flag of the session of `mark`, for its capture callbacks; null once a newer one exists.
    RunningFlag flag(Mark mark);
    // No session has been claimed since `mark`'s: what this holder does is that session's business.
    bool is_current(Mark mark);
    // Current, and not stopped since the claim.
    bool is_running(Mark mark);
    // Ends the session of `mark`: clears its flag and `RUNNING`, unless a newer session owns them.
    void release(Mark mark);
    // A stop ends whichever session runs.
    void stop();

   private:
    friend class SessionOwner;
    explicit Hold(util::AsyncSlot<Record>::Locked record) : record_(std::move(record)) {}
    util::AsyncSlot<Record>::Locked record_;
  };

  boost::asio::awaitable<Hold> hold();

 private:
  util::AsyncSlot<Record> record_;
};

SessionOwner& session_owner();

}  // namespace soniox
