#pragma once
// The simulated system-audio stand-in: permission, displays and start failure are set by tests or the
// stdio `sim` actions, which also feed sample buffers to the capturing streams.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_audio.hpp"

namespace platform::system_audio::sim {

// Answers from the process's settings below; its streams receive what `feed` delivers.
class SimHost : public Host {
 public:
  util::Result<ShareableContent> current_shareable_content() override;
  std::unique_ptr<Stream> make_stream(const ContentFilter& filter, const StreamConfiguration& configuration) override;
};

// The process's simulated host.
std::shared_ptr<SimHost> host();

struct Settings {
  bool permission = true;
  std::uint32_t displays = 1;
  std::optional<std::string> start_error;
};

void configure(Settings settings);

struct FedBuffer {
  std::uint32_t channels = 1;
  std::optional<std::vector<std::uint8_t>> data;  // nullopt: a buffer without data
};

// Delivers one sample buffer with these audio buffers to the audio outputs of every capturing stream,
// on the delivery queue; `done` runs there with the number of streams reached. Without a list, the
// sample buffer carries no audio buffer list.
void feed(std::optional<std::vector<FedBuffer>> list, std::function<void(std::size_t streams)> done);
std::size_t feed_and_wait(std::optional<std::vector<FedBuffer>> list);

// The configurations and filters of the streams now capturing, oldest first.
struct CapturingStream {
  ContentFilter filter;
  StreamConfiguration configuration;
};
std::vector<CapturingStream> capturing_streams();

}  // namespace platform::system_audio::sim
