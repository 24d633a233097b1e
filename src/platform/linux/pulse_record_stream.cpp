/*
 * Records from one PulseAudio source and hands whole frames to a callback. open connects the
 * stream corked and waits until it is ready; set_corked then starts and stops the flow. on_read
 * and on_state run on the loop's thread with its lock held and reach the object through a raw
 * pointer, so the destructor unhooks them under the same lock. opened_ decides who learns of a
 * failure: the caller of open before it is set, the ended_ callback after.
 */
#include "platform/linux/pulse_record_stream.hpp"

#include <fmt/format.h>

#include "util/echo.hpp"

namespace platform::pulse {
namespace {

// Fragments of about 20 ms: short enough for live audio, long enough not to wake the thread for nothing.
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;

}  // namespace

RecordStream::RecordStream(std::shared_ptr<Client> client, std::string source, std::size_t frame_bytes, Data data,
                           Ended ended)
    : client_(std::move(client)),
      source_(std::move(source)),
      carry_(frame_bytes),
      data_(std::move(data)),
      ended_(std::move(ended)) {}

util::Result<std::unique_ptr<RecordStream>> RecordStream::open(std::shared_ptr<Client> client,
                                                               const std::string& source, const pa_sample_spec& spec,
                                                               Data data, Ended ended) {
  if (!pa_sample_spec_valid(&spec)) {
    return util::err(fmt::format("PulseAudio cannot record {} channels at {} Hz", spec.channels, spec.rate));
  }
  pa_channel_map map;
  // The extending form fills channels beyond the known layouts with auxiliary positions, so
  // unusual counts get a map as well.
  if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    return util::err(fmt::format("PulseAudio has no channel map for {} channels", spec.channels));
  }
  // Held by pointer from the start, because the callbacks below are given this address and it must
  // not change when ownership moves to the caller.
  std::unique_ptr<RecordStream> self(
      new RecordStream(client, source, pa_frame_size(&spec), std::move(data), std::move(ended)));
  // Declared after self, so on a failed return it is released before the destructor takes the lock
  // for itself.
  Client::Lock lock(*client);
  self->stream_ = pa_stream_new(client->context(), "Orvane capture", &spec, &map);
  if (!self->stream_) return util::err("cannot make a PulseAudio stream: " + client->error_text());
  pa_stream_set_state_callback(self->stream_, on_state, self.get());
  pa_stream_set_read_callback(self->stream_, on_read, self.get());

  pa_buffer_attr attr;
  // The value -1 leaves a field to the server. Recording uses maxlength and fragsize; the other
  // three concern playback.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // At 48000 Hz with two 16-bit channels, 20 ms is 960 frames of 4 bytes, or 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
  // A stream stays on its source: when the source goes away the stream ends, rather than the server
  // moving it to another source the user did not choose.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  auto* raw = self->stream_;
  if (pa_stream_connect_record(raw, source.c_str(), &attr, flags) < 0) {
    return util::err(fmt::format("cannot record from '{}': {}", util::echo(source), client->error_text()));
  }
  // The wait releases the lock while asleep, which lets on_state run and signal it. It also ends
  // on a failed stream, so the state is checked again below.
  const bool ready = client->wait(
      [raw] {
        const auto state = pa_stream_get_state(raw);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      kAnswerLimit);
  if (!ready) return util::err(fmt::format("cannot record from '{}': the server did not answer", util::echo(source)));
  if (pa_stream_get_state(raw) != PA_STREAM_READY) {
    return util::err(fmt::format("cannot record from '{}': {}", util::echo(source), client->error_text()));
  }
  // Still under the lock, so on_state cannot see the stream ready and then ended before this is
  // set.
  self->opened_ = true;
  return self;
}

RecordStream::~RecordStream() {
  // Null when PulseAudio could not make the stream; there is nothing to unhook then.
  if (!stream_) return;
  // Callbacks run on the loop's thread with the lock held, so none is running while we hold it, and none
  // runs once they are unset.
  Client::Lock lock(*client_);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  // A stream that has already failed or ended is not connected any more, and only its reference is
  // left to release.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

// Two flags are needed: done says that the server answered, success that it did as asked. Called
// from the data callback it fails, because finish cannot wait on the loop's thread.
util::Result<void> RecordStream::set_corked(bool corked) {
  struct Answer {
    pa_threaded_mainloop* loop;
    bool success = false;
    bool done = false;
  } answer{client_->loop()};
  Client::Lock lock(*client_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return util::err(fmt::format("the stream on '{}' has ended", util::echo(source_)));
  }
  auto* op = pa_stream_cork(
      stream_, corked ? 1 : 0,
      [](pa_stream*, int success, void* a) {
        auto* answer = static_cast<Answer*>(a);
        answer->success = success != 0;
        answer->done = true;
        pa_threaded_mainloop_signal(answer->loop, 0);
      },
      &answer);
  if (auto ok = client_->finish(op, answer.done); !ok) return ok;
  if (!answer.success) return util::err(client_->error_text());
  return {};
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* s) {
  auto* self = static_cast<RecordStream*>(s);
  // One call may find several fragments queued, so the loop runs until none is left.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means that the buffer is empty, and nothing was peeked that would have to be
    // dropped.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (no data) is dropped: there is nothing to hand on.
    if (data) {
      const auto frames = self->carry_.take({static_cast<const std::uint8_t*>(data), bytes});
      // frames may point straight into the peeked fragment, so it must be used before the drop
      // below. A fragment shorter than a frame can yield nothing yet.
      if (!frames.empty() && self->data_) self->data_(frames);
    }
    // Holes have to be dropped as well, or the next peek would return the same one.
    pa_stream_drop(stream);
  }
}

void RecordStream::on_state(pa_stream* stream, void* s) {
  auto* self = static_cast<RecordStream*>(s);
  // Signalled on every change, since open may be sleeping until the stream becomes ready or fails.
  pa_threaded_mainloop_signal(self->client_->loop(), 0);
  const auto state = pa_stream_get_state(stream);
  if (!self->opened_ || PA_STREAM_IS_GOOD(state)) return;
  // Cleared before the callback, so the end is reported at most once.
  self->opened_ = false;
  // A failed stream leaves its cause in the context's error; one that was terminated has none to
  // give.
  const auto reason = state == PA_STREAM_FAILED ? self->client_->error_text() : std::string("the server ended it");
  if (self->ended_) {
    self->ended_(fmt::format("the stream on '{}' has ended: {}", util::echo(self->source_), reason));
  }
}

}  // namespace platform::pulse
