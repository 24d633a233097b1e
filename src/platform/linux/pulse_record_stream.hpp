#pragma once
// One record stream on a source of the server, made corked. Its callbacks run on the loop's thread:
// `data` with whole frames, `ended` once when the server ends the stream (its source went away, the
// connection broke). Once the destructor has returned, neither runs again.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/linux/pulse_client.hpp"
#include "platform/linux/pulse_formats.hpp"
#include "util/result.hpp"

namespace platform::pulse {

class RecordStream {
 public:
  using Data = std::function<void(std::span<const std::uint8_t> frames)>;
  using Ended = std::function<void(const std::string& error)>;

  static util::Result<std::unique_ptr<RecordStream>> open(std::shared_ptr<Client> client, const std::string& source,
                                                          const pa_sample_spec& spec, Data data, Ended ended);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Corked, the server keeps the stream's samples from it.
  util::Result<void> set_corked(bool corked);

 private:
  RecordStream(std::shared_ptr<Client> client, std::string source, std::size_t frame_bytes, Data data, Ended ended);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_state(pa_stream* stream, void* self);

  std::shared_ptr<Client> client_;
  std::string source_;
  pa_stream* stream_ = nullptr;
  FrameCarry carry_;
  Data data_;
  Ended ended_;
  // Set once the stream is ready: only then does an end of the stream reach `ended`.
  bool opened_ = false;
};

}  // namespace platform::pulse
