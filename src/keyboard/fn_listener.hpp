#pragma once
// The Fn-key listener: a listen-only event tap on a thread of its own turns the Fn flag of every
// application's modifier events into "vt:fn-pressed" and "vt:fn-released", and remembers which other
// application was frontmost at the press so the pages can give the focus back to it.
#include <atomic>
#include <cstdint>

#include "platform/system_services.hpp"
#include "shell/command.hpp"

namespace keyboard::fn_listener {

inline std::atomic<bool> INSTALLED{false};
inline std::atomic<bool> FN_DOWN{false};
inline std::atomic<std::int32_t> PREV_FRONTMOST_PID{0};

// Starts the listener thread, detached; it lives until the process ends or its tap cannot be made.
void install(const shell::AppHandle& app, const platform::SystemServices& services);
void fn_listener_thread(shell::AppHandle app, platform::SystemServices services);
// Every event the tap delivers, on the listener thread.
void fn_tap_callback(const shell::AppHandle& app, platform::Workspace& workspace, const platform::TapEvent& event);
// Brings that application to the front; nothing when it no longer runs.
void activate_pid(platform::Workspace& workspace, std::int32_t pid);

// true when the process is trusted for Accessibility (and a listener runs or has been started).
shell::CommandResult voice_typing_install_fn_listener(const shell::Args& args, const shell::AppHandle& app);
shell::CommandResult voice_typing_restore_prev_focus(const shell::Args& args, const shell::AppHandle& app);

}  // namespace keyboard::fn_listener
