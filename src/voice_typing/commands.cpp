/*
 * Builds the command table of voice typing and answers its two simplest queries from the board's
 * atomic views, without waiting for the strand. Starting and stopping are runtime bodies, while
 * the queries and the HUD text are main bodies.
 */
#include "voice_typing/commands.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "voice_typing/board.hpp"
#include "voice_typing/hud_text.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {
namespace {

using shell::ArgType;
using shell::Need;
using Json = nlohmann::ordered_json;

shell::CommandResult is_running(const shell::Args&, const shell::AppHandle& app) {
  return shell::Reply{Json(board(app)->running())};
}

// The level hidden behind the running flag, as the number of the float's shortest decimal form.
shell::CommandResult level(const shell::Args&, const shell::AppHandle& app) {
  const float v = board(app)->running() ? audio_rms() : 0.0f;
  // Widening the float directly would show its rounding: 0.1f becomes 0.10000000149 as a double.
  // Printed as "0.1" and parsed again, it gives 0.1.
  return shell::Reply{Json(std::strtod(fmt::format("{}", v).c_str(), nullptr))};
}

}  // namespace

// Arguments not marked `Need::Optional` are required, so a start needs only `apiKey`.
std::vector<shell::CommandRow> command_rows() {
  return {
      {"start_voice_typing",
       {{"apiKey", ArgType::String},
        {"proxyUrl", ArgType::String, Need::Optional},
        {"speechLang", ArgType::String, Need::Optional},
        {"deviceId", ArgType::String, Need::Optional}},
       shell::RuntimeBody(start_voice_typing), "voice typing"},
      {"stop_voice_typing", {}, shell::RuntimeBody(stop_voice_typing), "voice typing"},
      {"voice_typing_is_running", {}, shell::MainBody(is_running)},
      {"voice_typing_get_level", {}, shell::MainBody(level)},
      {"voice_typing_get_hud_text", {}, shell::MainBody(voice_typing_get_hud_text)},
      {"voice_typing_set_hud_text", {{"text", ArgType::String}}, shell::MainBody(voice_typing_set_hud_text)},
  };
}

}  // namespace voice_typing
