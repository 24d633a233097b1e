/*
 * Keeps the process's one set of services behind a mutex, so installing and fetching may happen on
 * different threads.
 */
#include "platform/system_services.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace platform {
namespace {

std::mutex services_mutex;
std::optional<SystemServices> installed;

}  // namespace

util::Result<void> install_system_services(SystemServices s) {
  // Names the first gap in this order. The check comes before the assignment, so a refused set
  // leaves the installed one in place.
  const char* missing = !s.event_taps        ? "event tap"
                        : !s.accessibility   ? "Accessibility"
                        : !s.pasteboard      ? "pasteboard"
                        : !s.keyboard_events ? "keyboard events"
                        : !s.workspace       ? "workspace"
                        : !s.launcher        ? "launcher"
                                             : nullptr;
  if (missing) return util::err(fmt::format("the platform's {} service is missing", missing));
  std::lock_guard g(services_mutex);
  installed = std::move(s);
  return {};
}

util::Result<SystemServices> system_services() {
  std::lock_guard g(services_mutex);
  if (!installed) return util::err("the platform's system services are not installed");
  // Returns a copy whose shared pointers keep these services alive even if another set is
  // installed meanwhile.
  return *installed;
}

}  // namespace platform
