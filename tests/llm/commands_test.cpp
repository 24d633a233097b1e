// The assistant's rows of the command table: names, argument specs, threads and the JSON they answer.
#include "llm/commands.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "run_sync.hpp"
#include "shell/application.hpp"

namespace {

using nlohmann::json;
using testing::ElementsAre;

// Runs a command the way the table describes it: find the row by name, read the JSON against the
// row's argument spec, then run the body to its end. An error from reading and one from the body
// come back in the same form, so tests tell them apart by the text.
class Commands : public ::testing::Test {
 protected:
  // The JSON answered, or "error: <message>".
  std::string call(std::string_view name, json args) {
    // Kept in a local because row points into it until the body has run.
    const auto rows = llm::command_rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
    if (row == rows.end()) return "no such row";
    auto read = shell::read_args(name, row->args, shell::InvokeBody(std::move(args)));
    if (!read) return "error: " + read.error();
    auto r = testsupport::run_sync(std::get<shell::RuntimeBody>(row->body)(*read, app_->handle()));
    // The answer is dumped as JSON text, so a string result carries its quotes: an empty string
    // reads as two quote characters.
    return r ? std::get<nlohmann::ordered_json>(*r).dump() : "error: " + r.error();
  }
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
};

TEST_F(Commands, RowsRunOnTheRuntimeInTableOrder) {
  // These views are read after the loop, so the text of a row's name has to outlive the table it
  // came from.
  std::vector<std::string_view> names;
  for (const auto& row : llm::command_rows()) {
    EXPECT_TRUE(std::holds_alternative<shell::RuntimeBody>(row.body)) << row.name;
    names.push_back(row.name);
  }
  EXPECT_THAT(names, ElementsAre("ask_claude", "digest_code", "translate_text", "translate_text_segments", "read_repo",
                                 "read_repo_index", "read_file_text"));
}

TEST_F(Commands, ArgumentsAreCheckedBeforeTheBodyRuns) {
  // The blank key makes the body stop at its first check. Getting that error therefore proves that
  // the arguments were accepted, without a request to a peer.
  const json ask{{"apiKey", " "},  {"systemPrompt", ""}, {"taskType", ""},
                 {"question", ""}, {"context", ""},      {"knowledgeBase", ""}};
  EXPECT_EQ(call("ask_claude", ask), "error: API key / auth token is empty");
  auto with = [&](json extra) {
    json a = ask;
    a.update(extra);
    return a;
  };
  // Null counts as absent for the two optional arguments, while a value of the wrong type is
  // refused by name, even though the key is blank as well.
  EXPECT_EQ(call("ask_claude", with({{"proxyUrl", nullptr}, {"requestId", nullptr}})),
            "error: API key / auth token is empty");
  EXPECT_THAT(call("ask_claude", with({{"requestId", 7}})), testing::HasSubstr("`requestId`"));
  EXPECT_THAT(call("ask_claude", json{{"apiKey", "k"}}), testing::HasSubstr("`systemPrompt`"));
  EXPECT_THAT(call("digest_code", json{{"apiKey", "k"}, {"code", "c"}}), testing::HasSubstr("`digestPrompt`"));
  EXPECT_EQ(call("digest_code", json{{"apiKey", "k"}, {"code", " "}, {"digestPrompt", "p"}}),
            "error: No code to digest");
  // Names are matched exactly: source_lang does not stand in for sourceLang, which is then
  // reported as missing.
  EXPECT_THAT(call("translate_text", json{{"text", "x"}, {"source_lang", "en"}, {"targetLang", "es"}}),
              testing::HasSubstr("`sourceLang`"));
}

TEST_F(Commands, AnswersAsJson) {
  EXPECT_EQ(call("translate_text", {{"text", " "}, {"sourceLang", "auto"}, {"targetLang", "es"}}), R"("")");
  EXPECT_EQ(call("translate_text_segments", {{"text", ""}, {"sourceLang", "auto"}, {"targetLang", "es"}}), "[]");

  // The process id keeps runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-commands-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "src");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(dir / "src" / "a.rs") << "x";
  // A file without a final line break still counts as one line, and its number is padded to four
  // places.
  EXPECT_EQ(call("read_repo", {{"path", dir.string()}}),
            R"({"content":"// ── FILE INDEX (1 files) ──\n  src/a.rs (1 lines)\n\n// === src/a.rs ===\n   1│ x\n\n",)"
            R"("files_loaded":1,"files_skipped":0,"truncated":false})");
  EXPECT_EQ(call("read_repo_index", {{"path", dir.string()}}), R"(["src/a.rs"])");
  EXPECT_EQ(call("read_file_text", {{"path", (dir / "src" / "a.rs").string()}}), R"("   1│ x")");
  // A missing file is an error, whereas a missing folder in the index call below gives an empty
  // list.
  EXPECT_EQ(call("read_file_text", {{"path", (dir / "none").string()}}),
            "error: Failed to read file: No such file or directory");
  EXPECT_EQ(call("read_repo_index", {{"path", (dir / "none").string()}}), "[]");
  std::filesystem::remove_all(dir);
}

}  // namespace
