#include "soniox/session_owner.hpp"

#include "soniox/state.hpp"

namespace soniox {

std::optional<SessionOwner::Mark> SessionOwner::Hold::claim() {
  bool idle = false;
  if (!RUNNING.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return std::nullopt;
  return ++*latest_;
}

bool SessionOwner::Hold::is_current(Mark mark) { return *latest_ == mark; }

bool SessionOwner::Hold::is_running(Mark mark) {
  return is_current(mark) && RUNNING.load(std::memory_order_acquire);
}

void SessionOwner::Hold::release(Mark mark) {
  if (is_current(mark)) RUNNING.store(false, std::memory_order_release);
}

void SessionOwner::Hold::stop() { RUNNING.store(false, std::memory_order_release); }

boost::asio::awaitable<SessionOwner::Hold> SessionOwner::hold() { co_return Hold(co_await latest_.lock()); }

SessionOwner& session_owner() {
  static SessionOwner owner;
  return owner;
}

}  // namespace soniox
