#pragma once
// The desktop services voice typing needs of the platform: the event tap, Accessibility, the pasteboard,
// keyboard events, the workspace and the launcher. The front end builds one set and installs it; nothing
// falls back to a simulated service by itself.
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/event_tap.hpp"
#include "platform/keyboard_events.hpp"
#include "platform/launcher.hpp"
#include "platform/pasteboard.hpp"
#include "platform/workspace.hpp"
#include "util/result.hpp"

namespace platform {

struct SystemServices {
  std::shared_ptr<EventTaps> event_taps;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<PasteboardHost> pasteboard;
  std::shared_ptr<KeyboardEvents> keyboard_events;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Launcher> launcher;
};

// Installs the set, replacing the previous one; refuses a set with a member missing, naming it.
util::Result<void> install_system_services(SystemServices services);
// The installed set, or an error when none has been installed.
util::Result<SystemServices> system_services();

}  // namespace platform
