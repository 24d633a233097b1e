#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fixture.hpp"
#include "shell/headless/backend.hpp"
#include "shell/shell.hpp"

namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kOps[] = {"load",  "get_store", "get",    "set",     "has",    "delete", "clear",
                                     "reset", "keys",      "values", "entries", "length", "reload", "save"};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names in `dir`, sorted.
std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& f : fs::directory_iterator(dir)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A shell with the store plugin over its own data directory; a second one on the same directory is the
// program started again.
class Store : public testing::Test {
 protected:
  Store() : dir_(fs::temp_directory_path() / ("orvane-store-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start();
  }
  ~Store() override { fs::remove_all(dir_); }

  void start() {
    shell_.reset();
    auto c = shelltest::context("main", {});
    for (auto op : kOps) c.capability.operations["store"].emplace(op);
    shell::Builder b;
    b.plugin("store");
    shell_ = std::make_unique<shell::Shell>(std::move(b), std::move(c), backend_, shell::Options{dir_});
    ASSERT_TRUE(shell_->start().ok());
  }

  shell::PluginResult call(std::string_view op, oj args) {
    std::optional<shell::PluginResult> answer;
    shell_->call_plugin("main", "store", op, args, [&](shell::PluginResult r) { answer = std::move(r); });
    return answer ? std::move(*answer) : util::err("no answer");
  }
  oj ok(std::string_view op, oj args) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : oj();
  }

  fs::path dir_;
  shell::headless::Backend backend_;
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(Store, OperationsOnOneStoreAndItsFileAfterEveryChange) {
  const oj p = {{"path", "orvane-keys.json"}};
  EXPECT_EQ(ok("get_store", p), oj(nullptr));
  EXPECT_EQ(ok("load", p), oj(nullptr));
  EXPECT_EQ(ok("get_store", p), oj("orvane-keys.json"));
  EXPECT_FALSE(fs::exists(dir_ / "orvane-keys.json")) << "nothing to save yet";

  ok("set", {{"path", "orvane-keys.json"}, {"key", "theme"}, {"value", "dark"}});
  ok("set", {{"path", "orvane-keys.json"}, {"key", "mic_gain"}, {"value", 1.5}});
  ok("set", {{"path", "orvane-keys.json"}, {"key", "kb_work"}, {"value", {{"terms", {"a"}}}}});
  EXPECT_EQ(oj::parse(read(dir_ / "orvane-keys.json")),
            oj::parse(R"({"theme":"dark","mic_gain":1.5,"kb_work":{"terms":["a"]}})"));
  EXPECT_THAT(files(dir_), testing::ElementsAre("orvane-keys.json")) << "no temporary file is left";

  EXPECT_EQ(ok("get", {{"path", "orvane-keys.json"}, {"key", "mic_gain"}}), oj(1.5));
  EXPECT_EQ(ok("get", {{"path", "orvane-keys.json"}, {"key", "nothing"}}), oj(nullptr));
  EXPECT_EQ(ok("has", {{"path", "orvane-keys.json"}, {"key", "theme"}}), oj(true));
  EXPECT_EQ(ok("length", p), oj(3));
  EXPECT_EQ(ok("keys", p), oj::parse(R"(["theme","mic_gain","kb_work"])"));
  EXPECT_EQ(ok("values", p), oj::parse(R"(["dark",1.5,{"terms":["a"]}])"));
  EXPECT_EQ(ok("entries", p)[0], oj::parse(R"(["theme","dark"])"));
  EXPECT_EQ(ok("delete", {{"path", "orvane-keys.json"}, {"key", "theme"}}), oj(true));
  EXPECT_EQ(ok("delete", {{"path", "orvane-keys.json"}, {"key", "theme"}}), oj(false));
  EXPECT_EQ(oj::parse(read(dir_ / "orvane-keys.json")).size(), 2u);
  ok("clear", p);
  EXPECT_EQ(oj::parse(read(dir_ / "orvane-keys.json")), oj::object());
  // Another store is another file.
  ok("set", {{"path", "orvane-sessions.json"}, {"key", "s"}, {"value", 1}});
  EXPECT_EQ(ok("length", p), oj(0));
}

TEST_F(Store, AValueSurvivesARestart) {
  ok("set", {{"path", "orvane-keys.json"}, {"key", "ui_language"}, {"value", "ja"}});
  start();
  EXPECT_EQ(ok("get", {{"path", "orvane-keys.json"}, {"key", "ui_language"}}), oj("ja"));
}

TEST_F(Store, ACorruptFileIsReportedAndLeftAsItIs) {
  for (const char* text : {"{\"theme\": \"dark\",", "[1,2]", R"({"a":1,"a":2})"}) {
    SCOPED_TRACE(text);
    start();
    std::ofstream(dir_ / "orvane-keys.json", std::ios::binary | std::ios::trunc) << text;
    for (auto op : {"load", "get", "set"}) {
      auto r = call(op, {{"path", "orvane-keys.json"}, {"key", "theme"}, {"value", "light"}});
      ASSERT_FALSE(r.ok()) << op;
      EXPECT_THAT(r.error(), testing::StartsWith("the store `orvane-keys.json` is corrupt ("));
      EXPECT_THAT(r.error(), testing::EndsWith("); its file is left as it is"));
    }
    EXPECT_EQ(read(dir_ / "orvane-keys.json"), text);
  }
  // Starting over is asked for explicitly.
  ok("reset", {{"path", "orvane-keys.json"}});
  EXPECT_EQ(oj::parse(read(dir_ / "orvane-keys.json")), oj::object());
  EXPECT_EQ(ok("length", {{"path", "orvane-keys.json"}}), oj(0));
}

TEST_F(Store, ReloadReadsTheFileAgain) {
  ok("set", {{"path", "s.json"}, {"key", "k"}, {"value", 1}});
  std::ofstream(dir_ / "s.json", std::ios::trunc) << R"({"k":2})";
  EXPECT_EQ(ok("get", {{"path", "s.json"}, {"key", "k"}}), oj(1));
  ok("reload", {{"path", "s.json"}});
  EXPECT_EQ(ok("get", {{"path", "s.json"}, {"key", "k"}}), oj(2));
}

TEST_F(Store, SavingAStoreLeavesEveryOtherStoreAlone) {
  ok("set", {{"path", "a.json.tmp"}, {"key", "k"}, {"value", 1}});
  ok("set", {{"path", "a.json"}, {"key", "k"}, {"value", 2}});
  EXPECT_EQ(oj::parse(read(dir_ / "a.json.tmp")), oj::parse(R"({"k":1})"));
  EXPECT_THAT(files(dir_), testing::ElementsAre("a.json", "a.json.tmp"));
  start();
  EXPECT_EQ(ok("get", {{"path", "a.json.tmp"}, {"key", "k"}}), oj(1));
}

TEST_F(Store, AStoreIsAPlainFileNameInTheDataDirectory) {
  const std::string plain =
      "plugin operation `store.set` refused argument `path`: a store is a file name of letters, "
      "digits and `._-`";
  const std::string longest(250, 'a');
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", plain},
      {"../escape.json", plain},
      {"sub/dir.json", plain},
      {"/etc/passwd", plain},
      {".hidden", plain},
      {"a\\b.json", plain},
      {"a b.json", plain},
      // Its temporary file would be longer than a file name can be.
      {longest + "b", "plugin operation `store.set` refused argument `path`: a store name is at most 250 bytes"},
      {std::string(255, 'a'),
       "plugin operation `store.set` refused argument `path`: a store name is at most 250 bytes"},
      // The program's own folder of audio drafts.
      {"drafts", "plugin operation `store.set` refused argument `path`: `drafts` is a name the program uses itself"},
      {"Drafts", "plugin operation `store.set` refused argument `path`: `Drafts` is a name the program uses itself"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call("set", {{"path", c.path}, {"key", "k"}, {"value", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.json"));
  EXPECT_THAT(files(dir_), testing::ElementsAre());
  ok("set", {{"path", longest}, {"key", "k"}, {"value", 1}});
  EXPECT_THAT(files(dir_), testing::ElementsAre(longest));
  auto r = call("set", {{"path", "k.json"}, {"key", "k"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "plugin operation `store.set` refused argument `value`: missing required argument");
}

}  // namespace
