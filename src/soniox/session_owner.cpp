/*
 * Lets one session exist at a time by changing the global `RUNNING`, the session's own flag and
 * the mark under a held lock. A claim advances the mark, so `release` with an older mark does
 * nothing, while `stop` takes no mark and ends whatever runs.
 */
#include "soniox/session_owner.hpp"

namespace soniox {

std::optional<SessionOwner::Mark> SessionOwner::Hold::claim() {
  bool idle = false;
  if (!RUNNING.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return std::nullopt;
  // A new flag object instead of a reset one: callbacks that still hold the earlier flag keep
  // seeing their own session as stopped.
  record_->running = std::make_shared<std::atomic<bool>>(true);
  return ++record_->mark;
}

RunningFlag SessionOwner::Hold::flag(Mark mark) { return is_current(mark) ? record_->running : nullptr; }

bool SessionOwner::Hold::is_current(Mark mark) { return record_->mark == mark; }

bool SessionOwner::Hold::is_running(Mark mark) {
  return is_current(mark) && record_->running && record_->running->load(std::memory_order_acquire);
}

void SessionOwner::Hold::release(Mark mark) {
  if (is_current(mark)) stop();
}

void SessionOwner::Hold::stop() {
  RUNNING.store(false, std::memory_order_release);
  if (record_->running) record_->running->store(false, std::memory_order_release);
}

boost::asio::awaitable<SessionOwner::Hold> SessionOwner::hold() { co_return Hold(co_await record_.lock()); }

SessionOwner& session_owner() {
  static SessionOwner owner;
  return owner;
}

}  // namespace soniox
