/*
 * Keeps the process-wide settings in one slot that starts with the configured defaults.
 */
#include "net/endpoints.hpp"

#include "config/endpoints.defaults.hpp"
#include "util/slot.hpp"

namespace net {
namespace {

util::Slot<Endpoints>& endpoints_slot() {
  static util::Slot<Endpoints> slot;
  // Runs once, before the first get or put, so the defaults never overwrite settings already
  // stored.
  static const bool filled = [] {
    slot.put(Endpoints{config::kSpeechUrl, config::kAnthropicUrl, config::kTranslateUrl, config::kProbeAddress, {}});
    return true;
  }();
  (void)filled;
  return slot;
}

}  // namespace

Endpoints endpoints() { return endpoints_slot().get(); }
void set_endpoints(Endpoints e) { endpoints_slot().put(std::move(e)); }

}  // namespace net
