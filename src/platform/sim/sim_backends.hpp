#pragma once
// The simulated platform as one set of backends: the process's simulated window layer, audio host,
// system-audio host and launcher, made once and shared by every caller.
#include "platform/platform.hpp"
#include "platform/sim/sim_launcher.hpp"

namespace platform::sim {

Backends backends();

// The process's simulated launcher, for readers of its record.
std::shared_ptr<SimLauncher> launcher();

}  // namespace platform::sim
