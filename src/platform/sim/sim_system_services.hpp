#pragma once
// One set of the simulated desktop services, kept typed so that tests and the stdio `sim` actions can
// drive and read each stand-in.
#include <memory>

#include "platform/sim/sim_accessibility.hpp"
#include "platform/sim/sim_event_tap.hpp"
#include "platform/sim/sim_keyboard_events.hpp"
#include "platform/sim/sim_launcher.hpp"
#include "platform/sim/sim_pasteboard.hpp"
#include "platform/sim/sim_workspace.hpp"
#include "platform/system_services.hpp"

namespace platform::sim {

struct SimSystemServices {
  std::shared_ptr<SimEventTaps> event_taps = std::make_shared<SimEventTaps>();
  std::shared_ptr<SimAccessibility> accessibility = std::make_shared<SimAccessibility>();
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  std::shared_ptr<SimKeyboardEvents> keyboard_events = std::make_shared<SimKeyboardEvents>();
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  std::shared_ptr<SimLauncher> launcher = std::make_shared<SimLauncher>();

  SystemServices services() const {
    return {event_taps, accessibility, pasteboard, keyboard_events, workspace, launcher};
  }
};

}  // namespace platform::sim
