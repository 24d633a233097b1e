/*
 * Checks the command table as a caller would use it: call finds a row by name, decodes JSON
 * arguments by that row's description and runs the body with the application handle. Results come
 * back as JSON, raw bytes or an error, and json_of turns JSON and errors into text for comparison.
 * Gains and levels are globals, so a value set by one command is visible to the next.
 */
#include "soniox/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_fixture.hpp"

namespace {

class Commands : public CaptureFixture {
 protected:
  shell::CommandResult call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const auto rows = soniox::command_rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
    EXPECT_NE(row, rows.end()) << name;
    auto read = shell::read_args(name, row->args, shell::InvokeBody(std::move(args)));
    if (!read) return std::move(read).take_error();
    // Works only for rows with a main-thread body; std::get throws for a row that runs on the
    // runtime.
    return std::get<shell::MainBody>(row->body)(*read, app_->handle());
  }
  static std::string json_of(const shell::CommandResult& r) {
    return r ? std::get<nlohmann::ordered_json>(*r).dump() : "error: " + r.error();
  }
};

// Splits the rows by body type while keeping their order, so moving a command to the other thread
// or reordering it within its group fails the test.
TEST_F(Commands, RowsInTableOrderOnTheirThreads) {
  std::vector<std::string_view> main_thread;
  std::vector<std::string_view> runtime;
  for (const auto& row : soniox::command_rows())
    (std::holds_alternative<shell::MainBody>(row.body) ? main_thread : runtime).push_back(row.name);
  EXPECT_EQ(runtime, (std::vector<std::string_view>{"start_transcription", "stop_transcription", "send_audio_chunk",
                                                    "switch_translation_language"}));
  EXPECT_EQ(main_thread,
            (std::vector<std::string_view>{"pause_transcription", "resume_transcription",
                                           "reset_translation_accumulator", "list_audio_devices",
                                           "get_recorded_audio", "get_draft_audio", "discard_draft_audio",
                                           "cleanup_old_drafts", "get_audio_spectrum", "get_audio_level",
                                           "set_mic_gain", "set_auto_gain", "has_system_audio_support"}));
}

TEST_F(Commands, LevelsAndGainAsJson) {
  soniox::AUDIO_RMS.store(0.4f);
  soniox::AUDIO_PEAK.store(32767.0f / 32768.0f);
  // The integer 2 is accepted as a gain and reads back as 2.0.
  EXPECT_EQ(json_of(call("set_mic_gain", {{"gain", 2}})), "null");
  EXPECT_EQ(json_of(call("get_audio_level")), "[0.4,0.9999695,2.0]");
  EXPECT_EQ(json_of(call("set_mic_gain", {{"gain", 3.88}})), "null");
  EXPECT_EQ(json_of(call("get_audio_level")), "[0.4,0.9999695,3.88]");
  // A string is refused even when it holds digits, and the earlier gain of 3.88 must survive.
  EXPECT_FALSE(call("set_mic_gain", {{"gain", "2"}}));
  EXPECT_EQ(soniox::MIC_GAIN.load(), 3.88f);

  soniox::audio_spectrum_slot().put({});
  std::string zeros = "[0.0";
  for (int i = 1; i < 32; ++i) zeros += ",0.0";
  EXPECT_EQ(json_of(call("get_audio_spectrum")), zeros + "]");

  EXPECT_EQ(json_of(call("set_auto_gain", {{"enabled", false}})), "null");
  EXPECT_FALSE(soniox::AGC_ENABLED.load());
  // Arguments the command does not know are ignored.
  EXPECT_EQ(json_of(call("has_system_audio_support", {{"anything", 1}})), "true");
}

TEST_F(Commands, WavCommandsReplyWithRawBytes) {
  const auto recorded = call("get_recorded_audio");
  ASSERT_TRUE(recorded);
  // With nothing recorded the reply is a success with no bytes, not an error.
  EXPECT_TRUE(std::get<shell::Bytes>(*recorded).empty());

  const auto draft = call("get_draft_audio", {{"draftId", "nothing"}});
  ASSERT_TRUE(draft);
  EXPECT_TRUE(std::get<shell::Bytes>(*draft).empty());

  // The argument key must be spelled draftId; the underscore form counts as missing.
  EXPECT_FALSE(call("get_draft_audio", {{"draft_id", "nothing"}}));
  EXPECT_EQ(json_of(call("discard_draft_audio", {{"draftId", "nothing"}})), "null");
  // rfind with position 0 tests for the prefix, leaving the wording of the error open.
  EXPECT_EQ(json_of(call("discard_draft_audio", {{"draftId", "../x"}})).rfind("error: ", 0), 0u);
  EXPECT_EQ(json_of(call("cleanup_old_drafts")), "null");
}

}  // namespace
