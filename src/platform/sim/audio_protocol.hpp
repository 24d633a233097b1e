#pragma once
// The stdio `sim` actions that drive the simulated audio stand-ins. Each takes the whole request object
// and gives the `result` of the answer, or an error message for a malformed request.
//
//   audio.devices      {devices: [{name, channels = 1, rate = 48000, format = "f32", input = true,
//                       default = false, name_error, config_error, build_error, play_error}],
//                       enumerate_error}                                        → {}
//   audio.feed         {device, pcm_b64, buffer_frames = 512, pace = 1}         → {delivered_frames}
//   audio.unplug       {device}                                                 → {stopped_streams}
//   system_audio       {permission = true, displays = 1, start_error}           → {}
//   system_audio.feed  {buffers: [{channels, data_b64}], no_buffer_list = false} → {delivered_streams}
//
// `pace` 1 delivers in real time, 0 without waiting. `data_b64` null gives a buffer without data;
// `no_buffer_list` gives a sample buffer whose audio buffer list cannot be obtained.
#include <functional>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace platform::sim {

using Answer = util::Result<nlohmann::json>;
// May run on a capture or delivery thread.
using AnswerCallback = std::function<void(Answer)>;

Answer audio_devices(const nlohmann::json& request);
// Answers once the samples are delivered.
void audio_feed(const nlohmann::json& request, AnswerCallback done);
Answer audio_unplug(const nlohmann::json& request);
Answer system_audio(const nlohmann::json& request);
// Answers once the sample buffer is delivered.
void system_audio_feed(const nlohmann::json& request, AnswerCallback done);

}  // namespace platform::sim
