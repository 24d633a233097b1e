// The start message, the heads-up text and the commands that read dictation state.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/application.hpp"
#include "voice_typing/commands.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

namespace {

namespace vt = voice_typing;

// Compares the whole serialized message, so a changed, added or missing member fails the test. The
// hints sit between head and tail because the members come out sorted by name.
TEST(BuildConfig, LanguageHintsOnlyForAGivenLanguage) {
  const std::string head = R"({"api_key":"k","audio_format":"pcm_s16le","enable_endpoint_detection":true,)"
                           R"("enable_language_identification":true,)";
  const std::string tail = R"("max_endpoint_delay_ms":1200,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})";
  struct Case {
    const char* lang;
    // The hint is the part of the language before the hyphen, so en-US gives en. An empty language
    // and multi send no hints, while -x has an empty first part and still sends it as a hint.
    std::string hints;
  } cases[] = {
      {"multi", ""},
      {"", ""},
      {"en-US", R"("language_hints":["en"],"language_hints_strict":true,)"},
      {"zh", R"("language_hints":["zh"],"language_hints_strict":true,)"},
      {"-x", R"("language_hints":[""],"language_hints_strict":true,)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(vt::build_config("k", c.lang).dump(), head + c.hints + tail);
  }
}

class Commands : public ::testing::Test {
 protected:
  // Runs a command by name: finds its row, checks the arguments against that row's specs with
  // read_args, then calls the body with the application's handle. An unknown name is recorded as a
  // failure and gives null.
  nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    for (auto& row : vt::command_rows()) {
      if (row.name != name) continue;
      auto read = shell::read_args(name, row.args, args);
      EXPECT_TRUE(read) << read.error();
      // std::get throws if the row holds another kind of body, so this helper serves only commands
      // whose body is a MainBody.
      auto r = std::get<shell::MainBody>(row.body)(*read, app_->handle());
      EXPECT_TRUE(r) << r.error();
      return std::get<nlohmann::ordered_json>(*r);
    }
    ADD_FAILURE() << "no command " << name;
    return nullptr;
  }
  // The framework builds a new fixture for each test, so each one works with an Application of its
  // own.
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
};

TEST_F(Commands, TheHeadsUpTextIsWhatWasSetLast) {
  EXPECT_EQ(call("voice_typing_get_hud_text"), "");
  // The setter answers with JSON null; the new text shows only in the next read.
  EXPECT_EQ(call("voice_typing_set_hud_text", {{"text", "hello"}}), nullptr);
  EXPECT_EQ(call("voice_typing_get_hud_text"), "hello");
}

TEST_F(Commands, TheLevelIsHiddenWhileNoDictationRuns) {
  vt::set_audio_rms(0.4f);
  // The 0.4 set just before must not come through: with no dictation running the level reads as
  // zero.
  EXPECT_EQ(call("voice_typing_get_level"), 0.0);
  EXPECT_EQ(call("voice_typing_is_running"), false);
}

TEST_F(Commands, RowsInTableOrderWithTheirArguments) {
  std::vector<std::string> names;
  for (auto& row : vt::command_rows()) names.emplace_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"start_voice_typing", "stop_voice_typing", "voice_typing_is_running",
                                             "voice_typing_get_level", "voice_typing_get_hud_text",
                                             "voice_typing_set_hud_text"}));
  auto start = vt::command_rows()[0];
  // Row 0 is start_voice_typing by the order just checked. Its specs must refuse a body that gives
  // a language but no apiKey, and the message must name the missing argument.
  auto refused = shell::read_args("start_voice_typing", start.args, nlohmann::json{{"speechLang", "en"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("apiKey"), std::string::npos);
}

}  // namespace
