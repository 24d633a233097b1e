#pragma once
// The real audio layer on Linux, over the PulseAudio server the environment names (or the default one).
// Input devices are the server's sources that are not monitors, and the default input device is the
// default source. System audio is the monitor of the default sink. Callbacks run on PulseAudio's own
// thread; every wait on the server is bounded, and a server that cannot be reached makes the calls fail
// with its reason rather than the hosts fail to exist.
#include <memory>

#include "platform/audio.hpp"
#include "platform/system_audio.hpp"

namespace platform::pulse {

// The process's audio host, sharing one connection to the server with the system-audio host.
std::shared_ptr<audio::Host> audio_host();

// The process's system-audio host. It offers one display while the default sink has a monitor, and fails
// as a refused permission would when it has none or the server is out of reach.
std::shared_ptr<system_audio::Host> system_audio_host();

}  // namespace platform::pulse
