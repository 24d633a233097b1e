#pragma once
// The owner of the one live transcription session. Every start, stop and task end changes the session's
// shared state (`RUNNING`, the queue senders and capture streams in their slots, the pages' events)
// while holding it. A start claims the session and gets a mark; no claim can happen while another
// holder looks, so a start or task whose mark is no longer current knows that a newer session exists
// and leaves that session's flag, slots and pages alone.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "util/async_mutex.hpp"

namespace soniox {

class SessionOwner {
 public:
  using Mark = std::uint64_t;

  class [[nodiscard]] Hold {
   public:
    // Sets `RUNNING` from false to true and gives the new session's mark; nothing while a session runs.
    std::optional<Mark> claim();
    // No session has been claimed since `mark`'s: what this holder does is that session's business.
    bool is_current(Mark mark);
    // Current, and not stopped since the claim.
    bool is_running(Mark mark);
    // Ends the session of `mark`: clears `RUNNING`, unless a newer session owns it.
    void release(Mark mark);
    // A stop ends whichever session runs.
    void stop();

   private:
    friend class SessionOwner;
    explicit Hold(util::AsyncSlot<Mark>::Locked latest) : latest_(std::move(latest)) {}
    util::AsyncSlot<Mark>::Locked latest_;
  };

  boost::asio::awaitable<Hold> hold();

 private:
  util::AsyncSlot<Mark> latest_;  // the mark of the newest claim
};

SessionOwner& session_owner();

}  // namespace soniox
