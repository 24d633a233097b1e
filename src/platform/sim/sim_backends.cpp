/*
 * Hands out the simulated backends, each call returning shared pointers to the same instances.
 */
#include "platform/sim/sim_backends.hpp"

#include "platform/sim/audio_sim.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/system_audio_sim.hpp"

namespace platform::sim {

std::shared_ptr<SimLauncher> launcher() {
  static const auto the_launcher = std::make_shared<SimLauncher>();
  return the_launcher;
}

Backends backends() {
  // Made on the first call and kept in a static, so state set through one Backends is seen through
  // another.
  static const auto window_layer = std::make_shared<SimPlatform>();
  return Backends{
      .window_layer = window_layer,
      .audio_host = audio::sim::host(),
      .system_audio = system_audio::sim::host(),
      .launcher = launcher(),
  };
}

}  // namespace platform::sim
