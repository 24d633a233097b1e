#pragma once
// The simulated audio-device layer: a scriptable device list and streams fed with samples by tests or
// by the stdio `sim` actions. Every callback runs on the host's capture thread, never on the caller's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace platform::audio::sim {

struct DeviceSpec {
  std::string name;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  SampleFormat format = SampleFormat::F32;
  bool input = true;
  bool is_default = false;
  std::optional<std::string> name_error;
  std::optional<std::string> config_error;
  // Failures of building or playing a stream on this device.
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Hooks that widen a window for a test. `on_play` runs on the caller's thread inside `play()`, before
  // the stream plays: a test holds a start there. `in_callback` runs on the capture thread as each callback
  // begins, before the data reaches the stream's owner: a release of the stream waits for it.
  std::function<void()> on_play;
  std::function<void()> in_callback;
};

enum class Pace { Immediate, RealTime };

class SimHost : public Host {
 public:
  SimHost();
  ~SimHost() override;

  std::string_view name() const override { return "sim-audio"; }
  util::Result<std::vector<std::shared_ptr<Device>>> devices() override;
  std::shared_ptr<Device> default_input_device() override;

  // Replaces the device list. Streams already open keep running.
  void set_devices(std::vector<DeviceSpec> devices, std::optional<std::string> enumerate_error = std::nullopt);

  // Delivers interleaved little-endian samples in the device's format, `buffer_frames` frames at a
  // time, to every playing stream of the device named `device`. `done` runs on the capture thread with
  // the number of frames that reached a stream (0 when none is open).
  void feed(std::string device, std::vector<std::uint8_t> pcm, std::size_t buffer_frames, Pace pace,
            std::function<void(std::uint64_t delivered_frames)> done);
  // The same, waiting for delivery.
  std::uint64_t feed_and_wait(std::string device, std::vector<std::uint8_t> pcm, std::size_t buffer_frames = 512,
                              Pace pace = Pace::Immediate);

  // The device leaves the list; its open streams stop and report through their error callbacks.
  // Returns how many streams were stopped.
  std::size_t unplug(const std::string& device);

  // Waits until everything queued on the capture thread so far has run.
  void drain();

  // How many streams of the device are open: built and not yet released, playing or not.
  std::size_t open_streams(const std::string& device);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The process's simulated host, the default host unless another is installed.
std::shared_ptr<SimHost> host();

}  // namespace platform::audio::sim
