/*
 * Keeps the switchboard's durations in one process-wide slot, made on first use and outliving the
 * destruction of statics.
 */
#include "voice_typing/state.hpp"

namespace voice_typing {
namespace {
util::Slot<SwitchboardTimings>& timings_slot() {
  static auto* slot = new util::Slot<SwitchboardTimings>;
  return *slot;
}
}  // namespace

SwitchboardTimings vt_timings() { return timings_slot().get(); }
void set_vt_timings(SwitchboardTimings t) { timings_slot().put(t); }

}  // namespace voice_typing
