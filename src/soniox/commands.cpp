/*
 * Binds the live-transcription command names to the functions that carry them out. The small
 * handlers read their arguments by name, call into capture, drafts or gain, and turn the outcome
 * into a JSON reply, an error or a null reply. command_rows() lists them beside the session
 * commands, which are bound directly without a handler here. Each row also states its arguments
 * and whether its body is a MainBody or a RuntimeBody.
 */
#include "soniox/commands.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "soniox/capture.hpp"
#include "soniox/control.hpp"
#include "soniox/drafts.hpp"
#include "soniox/gain.hpp"

namespace soniox {

namespace {

using shell::ArgType;
using shell::Args;
using shell::AppHandle;
using shell::CommandResult;
using shell::MainBody;
using shell::Need;
using shell::RuntimeBody;
using shell::Reply;
using Json = nlohmann::ordered_json;

// A 32-bit float as the JSON number of its shortest decimal form, so 0.4f reads 0.4 and not
// 0.4000000059604645.
Json f32_json(float v) {
  // The limit of one less than the array leaves a byte for the terminator that strtod needs, even
  // if the text were cut short. For 0.1f the text is "0.1", which is read back as the double
  // nearest to 0.1.
  char text[32];
  const auto end = fmt::format_to_n(text, sizeof text - 1, "{}", v).out;
  *end = '\0';
  return Json(std::strtod(text, nullptr));
}

CommandResult list_devices(const Args&, const AppHandle&) {
  auto devices = list_audio_devices();
  if (!devices) return std::move(devices).take_error();
  return Reply{std::move(*devices)};
}

CommandResult recorded_audio(const Args&, const AppHandle&) { return Reply{get_recorded_audio()}; }

CommandResult draft_audio(const Args& args, const AppHandle& app) {
  return Reply{get_draft_audio(app, args.str("draftId"))};
}

CommandResult discard_draft(const Args& args, const AppHandle& app) {
  // A failed discard reaches the page as an error; success has no value to report, hence the null
  // reply.
  if (auto r = discard_draft_audio(app, args.str("draftId")); !r) return std::move(r).take_error();
  return shell::null_reply();
}

// Replies null in every case, as no result of the clean-up is looked at.
CommandResult cleanup_drafts(const Args&, const AppHandle& app) {
  cleanup_old_drafts(app);
  return shell::null_reply();
}

CommandResult audio_spectrum(const Args&, const AppHandle&) {
  // The bins are copied out first, so the whole array comes from one snapshot even if a capture
  // thread stores new ones meanwhile.
  const Spectrum bins = audio_spectrum_slot().get();
  auto out = Json::array();
  for (const float b : bins) out.push_back(f32_json(b));
  return Reply{std::move(out)};
}

CommandResult audio_level(const Args&, const AppHandle&) {
  // The page tells the three numbers apart by position only, so their order is part of the
  // command's contract. They are loaded one by one and may come from different chunks.
  return Reply{Json::array({f32_json(AUDIO_RMS.load()), f32_json(AUDIO_PEAK.load()), f32_json(MIC_GAIN.load())})};
}

// The number is handed on as received; this handler applies no range of its own.
CommandResult mic_gain(const Args& args, const AppHandle&) {
  set_mic_gain(args.f32("gain"));
  return shell::null_reply();
}

CommandResult auto_gain(const Args& args, const AppHandle&) {
  set_auto_gain(args.boolean("enabled"));
  return shell::null_reply();
}

CommandResult system_audio_support(const Args&, const AppHandle&) { return Reply{Json(has_system_audio_support())}; }

}  // namespace

// The argument names in the rows and the strings the handlers pass to args are separate literals,
// so renaming one means changing both. Start and stop carry the same "transcription" tag, which
// the other rows leave out.
std::vector<shell::CommandRow> command_rows() {
  return {
      {"start_transcription",
       {{"apiKey", ArgType::String},
        {"proxyUrl", ArgType::String, Need::Optional},
        {"audioMode", ArgType::String, Need::Optional},
        {"speechLang", ArgType::String, Need::Optional},
        {"targetLanguage", ArgType::String, Need::Optional},
        {"contextTerms", ArgType::StringArray, Need::Optional},
        {"translationTerms", ArgType::StringPairArray, Need::Optional},
        {"contextGeneral", ArgType::String, Need::Optional},
        {"enableSpeakerDiarization", ArgType::Bool, Need::Optional},
        {"deviceId", ArgType::String, Need::Optional},
        {"draftId", ArgType::String, Need::Optional}},
       RuntimeBody(start_transcription), "transcription"},
      {"stop_transcription", {}, RuntimeBody(stop_transcription), "transcription"},
      {"pause_transcription", {}, MainBody(pause_transcription)},
      {"resume_transcription", {}, MainBody(resume_transcription)},
      {"send_audio_chunk", {{"chunkB64", ArgType::String}}, RuntimeBody(send_audio_chunk)},
      {"switch_translation_language",
       {{"targetLanguage", ArgType::String, Need::Optional}, {"speechLang", ArgType::String, Need::Optional}},
       RuntimeBody(switch_translation_language)},
      {"reset_translation_accumulator", {}, MainBody(reset_translation_accumulator)},
      {"list_audio_devices", {}, MainBody(list_devices)},
      {"get_recorded_audio", {}, MainBody(recorded_audio)},
      {"get_draft_audio", {{"draftId", ArgType::String}}, MainBody(draft_audio)},
      {"discard_draft_audio", {{"draftId", ArgType::String}}, MainBody(discard_draft)},
      {"cleanup_old_drafts", {}, MainBody(cleanup_drafts)},
      {"get_audio_spectrum", {}, MainBody(audio_spectrum)},
      {"get_audio_level", {}, MainBody(audio_level)},
      {"set_mic_gain", {{"gain", ArgType::F32}}, MainBody(mic_gain)},
      {"set_auto_gain", {{"enabled", ArgType::Bool}}, MainBody(auto_gain)},
      {"has_system_audio_support", {}, MainBody(system_audio_support)},
  };
}

}  // namespace soniox
