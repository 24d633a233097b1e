// The live transcription's reading of the speech service's messages, with every readable message's tokens
// handed to the transcript assembly as the session does. Every event must be writable as JSON text, and
// final "transcript" events are numbered as the assembly says.
//
// Input: one byte of settings (bit 0: a translation target, bit 1: fillers removed), then one message a
// line, 300 ms apart. The line "reset" stands for the pages' request to clear the running translation and
// "switch" for a language switch.
#include <filesystem>

#include "check.hpp"
#include "shell/application.hpp"
#include "soniox/segments.hpp"
#include "soniox/state.hpp"

namespace {

using namespace std::chrono_literals;

struct Events {
  std::uint64_t finals = 0;

  void take(std::string_view event, const nlohmann::ordered_json& payload) {
    FUZZ_CHECK(fuzzcheck::writable(payload));
    if (event == "transcript" && payload.at("is_final").get<bool>()) ++finals;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto app = std::make_shared<shell::Application>(std::filesystem::path());
  Events events;
  app->add_listener(
      [&](std::string_view event, const nlohmann::ordered_json& payload) { events.take(event, payload); });

  soniox::SegmentState state;
  if (data[0] & 1) state.translation_target = "es";
  state.filler_switch = data[0] & 2 ? soniox::Fillers::Remove : soniox::Fillers::Keep;
  soniox::RESET_TRANSLATION = false;

  auto now = soniox::SegmentClock::time_point{} + 1h;
  std::string_view rest = fuzzcheck::text(data + 1, size - 1);
  while (!rest.empty()) {
    const auto line = fuzzcheck::next_line(rest);
    now += 300ms;
    if (state.silence_deadline && *state.silence_deadline <= now) soniox::flush_on_silence(state, app->handle());
    FUZZ_CHECK(events.finals == state.segment_index);
    if (line == "reset") {
      soniox::RESET_TRANSLATION = true;
      continue;
    }
    if (line == "switch") {
      soniox::reset_translation_state(state);
      continue;
    }
    const auto message = soniox::read_soniox_response(line);
    if (!message || message->error_code || message->finished.value_or(false)) continue;
    if (!message->tokens || message->tokens->empty()) continue;
    soniox::handle_tokens(state, *message->tokens, now, app->handle());
  }
  FUZZ_CHECK(events.finals == state.segment_index);
  soniox::flush_at_end(state, app->handle());
  return 0;
}
