/*
 * Keeps at most one warm connection behind a mutex and lets callers copy, replace or empty it. A
 * connection taken out is moved to a local declared outside the lock's scope, so its shutdown, or
 * the end of its sender, comes with the mutex free.
 */
#include "voice_typing/warm_conn.hpp"

namespace voice_typing {

void shut_down(WarmConn conn) { (void)conn.tx.try_send(Shutdown{}); }

std::optional<WarmConn> WarmConnSlot::reusable(std::string_view lang) {
  std::optional<WarmConn> other;
  {
    std::lock_guard g(mutex_);
    if (!conn_) return std::nullopt;
    if (conn_->lang == lang) return conn_;
    // std::exchange leaves the slot empty; a plain move would leave the optional engaged around a
    // moved-from connection.
    other = std::exchange(conn_, std::nullopt);
  }
  shut_down(std::move(*other));
  return std::nullopt;
}

bool WarmConnSlot::claim(WarmConn conn) {
  std::optional<WarmConn> displaced;
  {
    std::lock_guard g(mutex_);
    // Equal ids pass, so a dictation can replace its own earlier connection.
    if (conn_ && conn_->session_id > conn.session_id) return false;
    displaced = std::exchange(conn_, std::move(conn));
  }
  if (displaced) shut_down(std::move(*displaced));
  return true;
}

bool WarmConnSlot::is_current(std::uint64_t conn_id) const {
  std::lock_guard g(mutex_);
  return conn_ && conn_->conn_id == conn_id;
}

bool WarmConnSlot::release(std::uint64_t conn_id) {
  // Taken out under the lock, dropped after it: the last sender going wakes the pump.
  std::optional<WarmConn> released;
  {
    std::lock_guard g(mutex_);
    if (!conn_ || conn_->conn_id != conn_id) return false;
    released = std::exchange(conn_, std::nullopt);
  }
  return true;
}

std::optional<util::Sender<ConnCmd>> WarmConnSlot::sender() const {
  std::lock_guard g(mutex_);
  if (!conn_) return std::nullopt;
  return conn_->tx;
}

std::optional<util::Sender<ConnCmd>> WarmConnSlot::sender_of(std::uint64_t conn_id) const {
  std::lock_guard g(mutex_);
  if (!conn_ || conn_->conn_id != conn_id) return std::nullopt;
  return conn_->tx;
}

WarmConnSlot& vt_warm_conn_slot() {
  // Never deleted, so no destructor runs at exit under a thread still using the slot.
  static auto* slot = new WarmConnSlot;
  return *slot;
}

}  // namespace voice_typing
