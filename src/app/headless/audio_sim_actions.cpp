/*
 * Connects the simulated audio's functions to the headless protocol's `sim` actions, through
 * adapters that turn their answers into the protocol's result type, at once or by callback. The
 * same names can instead be registered as refusals, so a session recording through PulseAudio gets
 * an explanation and not an unknown-action error.
 */
#include <fmt/format.h>

#include <array>

#include "app/headless/protocol.hpp"
#include "platform/sim/audio_protocol.hpp"

namespace app::headless {
namespace {

SimResult ordered(platform::sim::Answer a) {
  if (!a) return std::move(a).take_error();
  return nlohmann::ordered_json(*a);
}

SimAction now(platform::sim::Answer (*action)(const nlohmann::json&)) {
  return [action](const nlohmann::json& request) { return ordered(action(request)); };
}

// The callback owns the reply, so the action may answer after this call has returned.
DeferredSimAction later(void (*action)(const nlohmann::json&, platform::sim::AnswerCallback)) {
  return [action](const nlohmann::json& request, SimReply reply) {
    action(request, [reply = std::move(reply)](platform::sim::Answer a) { reply(ordered(std::move(a))); });
  };
}

// Keep in step with `register_audio_sim_actions`: a name missing here would be reported as unknown
// under PulseAudio.
constexpr std::array<std::string_view, 5> kAudioActions{"audio.devices", "audio.feed", "audio.unplug", "system_audio",
                                                        "system_audio.feed"};

}  // namespace

void register_audio_sim_actions() {
  register_sim_action("audio.devices", now(platform::sim::audio_devices));
  register_deferred_sim_action("audio.feed", later(platform::sim::audio_feed));
  register_sim_action("audio.unplug", now(platform::sim::audio_unplug));
  register_sim_action("system_audio", now(platform::sim::system_audio));
  register_deferred_sim_action("system_audio.feed", later(platform::sim::system_audio_feed));
}

void refuse_audio_sim_actions() {
  for (const auto name : kAudioActions) {
    auto message = fmt::format("`{}` drives the simulated audio, and --audio pulse records through PulseAudio", name);
    register_sim_action(std::string(name),
                        [message](const nlohmann::json&) -> SimResult { return util::err(message); });
  }
}

}  // namespace app::headless
