/*
 * Holds one fixed table, built on the first call and read through a const reference afterwards. A
 * row ties a command name to its argument specs and to the thread its body runs on, so a change to
 * a command's name, argument order, argument type, optionality or thread needs the same change
 * here. The rows are grouped by feature, and within a row the optional arguments come after the
 * required ones.
 */
#pragma once
// The command surface the pages see: every native command by name, with its arguments in reading order
// and the thread its body runs on. The surface test holds the real command table to this list; the
// argument fuzzer reads arguments against each of these specs.
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace testsupport {

// Where a command's body runs. Main is the first enumerator and so has the value zero, which is
// also what a row gets if its last initializer is left out: a forgotten thread compiles and reads
// as Main.
enum class Runs { Main, Runtime };

// An aggregate filled by position, so the order of these fields is the order of the values in each
// row below; moving a field means rewriting the table.
struct SurfaceRow {
  // A view that owns no text. The rows point it at string literals, which live as long as the
  // program; a name built at run time would leave it dangling once its string is gone.
  std::string_view name;
  // Empty for a command without arguments, written {} in the table. Order matters: translate_text
  // lists text, sourceLang, targetLang, and swapping the last two would describe a different
  // reading order though both are strings.
  std::vector<shell::ArgSpec> args;
  // Set per command, not per feature: stop_transcription is Runtime while pause_transcription,
  // from the same group, is Main.
  Runs runs;
};

// Being inline, the function has a single static table across the whole program even when several
// test sources include this header, so callers share the same rows.
inline const std::vector<SurfaceRow>& command_surface() {
  using shell::ArgType;
  // Shortens the third value of an argument spec. A spec that leaves it out takes the default of
  // shell::ArgSpec, so in ask_claude only proxyUrl and requestId are marked as optional.
  constexpr auto Optional = shell::Need::Optional;
  // Initialized once, on first use, which C++ guarantees even when threads call at the same time,
  // and const, so it can be read without a lock.
  static const std::vector<SurfaceRow> rows = {
      // Live transcription.
      {"start_transcription",
       {{"apiKey", ArgType::String},
        {"proxyUrl", ArgType::String, Optional},
        {"audioMode", ArgType::String, Optional},
        {"speechLang", ArgType::String, Optional},
        {"targetLanguage", ArgType::String, Optional},
        {"contextTerms", ArgType::StringArray, Optional},
        {"translationTerms", ArgType::StringPairArray, Optional},
        {"contextGeneral", ArgType::String, Optional},
        {"enableSpeakerDiarization", ArgType::Bool, Optional},
        {"deviceId", ArgType::String, Optional},
        {"draftId", ArgType::String, Optional}},
       Runs::Runtime},
      {"stop_transcription", {}, Runs::Runtime},
      {"pause_transcription", {}, Runs::Main},
      {"resume_transcription", {}, Runs::Main},
      {"send_audio_chunk", {{"chunkB64", ArgType::String}}, Runs::Runtime},
      {"switch_translation_language",
       {{"targetLanguage", ArgType::String, Optional}, {"speechLang", ArgType::String, Optional}},
       Runs::Runtime},
      {"reset_translation_accumulator", {}, Runs::Main},
      {"list_audio_devices", {}, Runs::Main},
      {"get_recorded_audio", {}, Runs::Main},
      {"get_draft_audio", {{"draftId", ArgType::String}}, Runs::Main},
      {"discard_draft_audio", {{"draftId", ArgType::String}}, Runs::Main},
      {"cleanup_old_drafts", {}, Runs::Main},
      {"get_audio_spectrum", {}, Runs::Main},
      {"get_audio_level", {}, Runs::Main},
      {"set_mic_gain", {{"gain", ArgType::F32}}, Runs::Main},
      {"set_auto_gain", {{"enabled", ArgType::Bool}}, Runs::Main},
      {"has_system_audio_support", {}, Runs::Main},
      // The assistant.
      {"ask_claude",
       {{"apiKey", ArgType::String},
        {"systemPrompt", ArgType::String},
        {"taskType", ArgType::String},
        {"question", ArgType::String},
        {"context", ArgType::String},
        {"knowledgeBase", ArgType::String},
        {"proxyUrl", ArgType::String, Optional},
        {"requestId", ArgType::String, Optional}},
       Runs::Runtime},
      {"digest_code",
       {{"apiKey", ArgType::String},
        {"code", ArgType::String},
        {"digestPrompt", ArgType::String},
        {"proxyUrl", ArgType::String, Optional},
        {"requestId", ArgType::String, Optional}},
       Runs::Runtime},
      {"translate_text",
       {{"text", ArgType::String}, {"sourceLang", ArgType::String}, {"targetLang", ArgType::String}},
       Runs::Runtime},
      {"translate_text_segments",
       {{"text", ArgType::String}, {"sourceLang", ArgType::String}, {"targetLang", ArgType::String}},
       Runs::Runtime},
      {"read_repo", {{"path", ArgType::String}}, Runs::Runtime},
      {"read_repo_index", {{"path", ArgType::String}}, Runs::Runtime},
      {"read_file_text", {{"path", ArgType::String}}, Runs::Runtime},
      {"set_all_windows_content_protected", {}, Runs::Main},
      {"set_all_windows_content_unprotected", {}, Runs::Main},
      // Voice typing.
      {"start_voice_typing",
       {{"apiKey", ArgType::String},
        {"proxyUrl", ArgType::String, Optional},
        {"speechLang", ArgType::String, Optional},
        {"deviceId", ArgType::String, Optional}},
       Runs::Runtime},
      {"stop_voice_typing", {}, Runs::Runtime},
      {"voice_typing_is_running", {}, Runs::Main},
      {"voice_typing_get_level", {}, Runs::Main},
      {"voice_typing_get_hud_text", {}, Runs::Main},
      {"voice_typing_set_hud_text", {{"text", ArgType::String}}, Runs::Main},
      {"voice_typing_inject_text", {{"text", ArgType::String}}, Runs::Main},
      {"voice_typing_check_permission", {{"prompt", ArgType::Bool}}, Runs::Main},
      {"voice_typing_open_settings", {{"pane", ArgType::String}}, Runs::Main},
      {"voice_typing_restore_prev_focus", {}, Runs::Main},
      {"voice_typing_install_fn_listener", {}, Runs::Main},
      // The app shell.
      {"check_online", {}, Runs::Runtime},
      {"has_beta_features", {}, Runs::Main},
      {"set_title_visible", {{"visible", ArgType::Bool}}, Runs::Main},
      {"set_window_appearance", {{"light", ArgType::Bool}}, Runs::Main},
      {"apply_vibrancy_to_window", {{"label", ArgType::String}}, Runs::Main},
      {"configure_pip_overlay", {{"label", ArgType::String}, {"stealth", ArgType::Bool}}, Runs::Main},
      {"restore_pip_window", {{"label", ArgType::String}}, Runs::Main},
      {"destroy_pip_window", {{"label", ArgType::String}}, Runs::Main},
      {"order_front_window", {{"label", ArgType::String}}, Runs::Main},
      {"order_out_window", {{"label", ArgType::String}}, Runs::Main},
      {"configure_vt_hud_window", {{"label", ArgType::String}}, Runs::Main},
  };
  // The reference stays valid after the return because the table is static, so callers may keep
  // pointers to its rows.
  return rows;
}

}  // namespace testsupport
