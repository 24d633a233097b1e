#pragma once
// The platform the program runs on, as one set of backends the front end chooses and installs once per
// process: the window layer (the shared application with its windows, menu bar, current event and
// `terminate:`, the system status bar and named appearances), the audio host, system-audio capture and the
// launcher of system commands. Nothing falls back to the simulated backends by itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"
#include "platform/launcher.hpp"
#include "platform/menu.hpp"
#include "platform/status_bar.hpp"
#include "platform/system_audio.hpp"
#include "platform/window.hpp"
#include "util/result.hpp"

namespace platform {

// Event types of NSEvent.
inline constexpr std::int64_t kLeftMouseUp = 2;
inline constexpr std::int64_t kRightMouseUp = 4;
// Modifier flags of NSEvent.
inline constexpr std::uint64_t kShiftKeyMask = 0x20000;
inline constexpr std::uint64_t kControlKeyMask = 0x40000;
inline constexpr std::uint64_t kOptionKeyMask = 0x80000;
inline constexpr std::uint64_t kCommandKeyMask = 0x100000;

struct Event {
  std::int64_t type = 0;
  std::uint64_t modifier_flags = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::shared_ptr<Window> create_window() = 0;
  // NSApplication `windows`: every window of the process, the shell's and any other.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  virtual util::Result<void> set_main_menu(const MenuBar& bar) = 0;
  // Receives the id of each own item chosen in the menu bar; standard items act by themselves.
  virtual void set_menu_event_handler(std::function<void(std::string_view id)> handler) = 0;

  virtual std::shared_ptr<StatusItem> status_item_with_length(double length) = 0;
  virtual std::optional<Event> current_event() = 0;
  // The shared application as an action target: it answers `terminate:`.
  virtual std::shared_ptr<ActionTarget> shared_application() = 0;
  virtual void set_terminate_handler(std::function<void()> handler) = 0;
  // NSAppearance `appearanceNamed:`; nullopt when no appearance has that name.
  virtual std::optional<std::string> appearance_named(std::string_view name) = 0;
};

// One backend of each kind; `install` refuses a set with one missing.
struct Backends {
  std::shared_ptr<Platform> window_layer;
  std::shared_ptr<audio::Host> audio_host;
  std::shared_ptr<system_audio::Host> system_audio;
  std::shared_ptr<Launcher> launcher;
};

// Installing replaces the previous set.
util::Result<void> install(Backends backends);

// The installed window layer and launcher (the hosts: `audio::default_host`,
// `system_audio::default_host`). Reaching a backend before a front end installed one is a programming
// error: the process stops with a diagnostic line.
Platform& current();
Launcher& launcher();

}  // namespace platform
