#pragma once
// The warm connection: the dictation connection that stays open for the next dictation in the same
// spoken language, and the one owner of the slot that holds it. Starts claim the slot, the connection's
// tasks release it only while it still holds their connection, so a superseded dictation or connection
// never touches a newer one.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voice_typing/state.hpp"

namespace voice_typing {

struct WarmConn {
  std::string lang;  // `speechLang` as given, "multi" when none was given
  util::Sender<ConnCmd> tx;
  std::uint64_t conn_id;
  std::uint64_t session_id;  // the dictation that opened the connection
};

// Offers `Shutdown` without waiting (a full or closed queue drops it) and releases the connection's sender.
void shut_down(WarmConn conn);

class WarmConnSlot {
 public:
  // A copy of a connection opened for `lang`, which stays in the slot; nullopt when the slot is empty or
  // holds a connection of another language, which is taken out and shut down.
  std::optional<WarmConn> reusable(std::string_view lang);
  // Stores `conn` and shuts down the connection it displaces. Refused, and false, when the slot holds a
  // connection opened by a newer dictation: an older start never replaces it.
  bool claim(WarmConn conn);
  bool is_current(std::uint64_t conn_id) const;
  // Empties the slot if it still holds `conn_id`; says whether it did.
  bool release(std::uint64_t conn_id);
  // A copy of the sender of the connection in the slot.
  std::optional<util::Sender<ConnCmd>> sender() const;
  // The same, only while the slot holds `conn_id`.
  std::optional<util::Sender<ConnCmd>> sender_of(std::uint64_t conn_id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<WarmConn> conn_;
};

WarmConnSlot& vt_warm_conn_slot();

}  // namespace voice_typing
