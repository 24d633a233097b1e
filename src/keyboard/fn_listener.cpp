/*
 * Watches the Fn key through an event tap on its own thread and emits an event when it goes down
 * or up. The install command claims `INSTALLED` before starting the thread. The tap callback keeps
 * the key's state in `FN_DOWN` and the last other application in `PREV_FRONTMOST_PID`, which the
 * restore command reads to bring that application forward.
 */
#include "keyboard/fn_listener.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "util/diag.hpp"

namespace keyboard::fn_listener {

void install(const shell::AppHandle& app, const platform::SystemServices& services) {
  try {
    // `std::thread` copies both arguments, so the detached thread does not depend on the caller's
    // references.
    std::thread(fn_listener_thread, app, services).detach();
  } catch (const std::system_error&) {
    std::abort();
  }
}

void fn_listener_thread(shell::AppHandle app, platform::SystemServices services) {
  auto workspace = services.workspace;
  auto tap = services.event_taps->tap_create(platform::kFlagsChangedMask,
                                             [app, workspace](const platform::TapEvent& event) {
                                               fn_tap_callback(app, *workspace, event);
                                             });
  if (!tap) {
    util::diag("[VT] CGEventTap install failed — Accessibility permission required.");
    // Cleared so that a later install command can try again; the one that started this thread does
    // not wait for the outcome and answers true.
    INSTALLED.store(false);
    return;
  }
  if (!tap->create_run_loop_source()) {
    util::diag("[VT] CFRunLoopSource creation failed");
    INSTALLED.store(false);
    return;
  }
  tap->add_source_and_enable();
  // Blocks the thread here, since the tap's events are delivered through its run loop.
  tap->run_loop_run();
}

void fn_tap_callback(const shell::AppHandle& app, platform::Workspace& workspace, const platform::TapEvent& event) {
  const bool down = (event.flags & platform::kEventFlagMaskSecondaryFn) != 0;
  // The event arrives for other modifiers too, so only a change counts: pressing Shift while Fn is
  // held finds both values true and emits nothing.
  const bool was_down = FN_DOWN.exchange(down);
  if (down && !was_down) {
    if (auto front = workspace.frontmost_application()) {
      const auto pid = front->process_identifier();
      // When this application is itself in front, the pid remembered earlier stays. The store
      // precedes the event, so whoever handles the press can already restore focus.
      if (pid && *pid > 0 && *pid != ::getpid()) PREV_FRONTMOST_PID.store(*pid);
    }
    (void)app.emit("vt:fn-pressed", nullptr);
  } else if (!down && was_down) {
    (void)app.emit("vt:fn-released", nullptr);
  }
}

void activate_pid(platform::Workspace& workspace, std::int32_t pid) {
  if (auto running = workspace.running_application_with_process_identifier(pid))
    (void)running->activate_with_options(platform::kApplicationActivateIgnoringOtherApps);
}

shell::CommandResult voice_typing_install_fn_listener(const shell::Args&, const shell::AppHandle& app) {
  auto services = platform::system_services();
  if (!services) return std::move(services).take_error();
  // Checked before `INSTALLED` is claimed, so a refusal leaves a later call free to install.
  if (!services->accessibility->is_process_trusted()) return shell::Reply{nlohmann::ordered_json(false)};
  bool installed = false;
  if (INSTALLED.compare_exchange_strong(installed, true)) install(app, *services);
  return shell::Reply{nlohmann::ordered_json(true)};
}

shell::CommandResult voice_typing_restore_prev_focus(const shell::Args&, const shell::AppHandle&) {
  auto services = platform::system_services();
  if (!services) return std::move(services).take_error();
  if (const auto pid = PREV_FRONTMOST_PID.load(); pid > 0) activate_pid(*services->workspace, pid);
  return shell::null_reply();
}

}  // namespace keyboard::fn_listener
