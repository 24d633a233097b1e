#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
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

// A started shell with the store plugin over `dir`, or null when it does not start.
std::unique_ptr<shell::Shell> store_shell(shell::headless::Backend& backend, const fs::path& dir) {
  auto c = shelltest::context("main", {});
  for (auto op : kOps) c.capability.operations["store"].emplace(op);
  shell::Builder b;
  b.plugin("store");
  auto s = std::make_unique<shell::Shell>(std::move(b), std::move(c), backend, shell::Options{dir});
  if (!s->start().ok()) return nullptr;
  return s;
}

shell::PluginResult call_store(shell::Shell& shell, std::string_view op, const oj& args) {
  std::optional<shell::PluginResult> answer;
  shell.call_plugin("main", "store", op, args, [&](shell::PluginResult r) { answer = std::move(r); });
  return answer ? std::move(*answer) : util::err("no answer");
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
    shell_ = store_shell(backend_, dir_);
    ASSERT_TRUE(shell_);
  }

  shell::PluginResult call(std::string_view op, const oj& args) { return call_store(*shell_, op, args); }
  oj ok(std::string_view op, const oj& args) {
    auto r = call(op, args);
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
  const std::string longest(255, 'a');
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
      // Longer than a file name can be.
      {longest + "b", "plugin operation `store.set` refused argument `path`: a store name is at most 255 bytes"},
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

// Only a regular file of bounded size is read; the open waits for nothing, so a named pipe or a device
// answers at once and the program goes on answering.
TEST_F(Store, WhatIsNotARegularFileOfBoundedSizeIsRefusedUnread) {
  const fs::path store = dir_ / "s.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device without end", [&] { fs::create_symlink("/dev/zero", store); }, "not a regular file"},
      {"a file one byte over the bound",
       [&] {
         std::ofstream{store};
         fs::resize_file(store, (64u << 20) + 1);
       },
       "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    c.make();
    start();
    for (auto op : {"load", "get", "set", "reload"}) {
      auto r = call(op, {{"path", "s.json"}, {"key", "k"}, {"value", 1}});
      ASSERT_FALSE(r.ok()) << op;
      EXPECT_EQ(r.error(), "the store `s.json` cannot be read (" + c.reason + ")");
    }
    // Starting over replaces it with a store file of its own.
    ok("reset", {{"path", "s.json"}});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
    EXPECT_EQ(read(store), "{}");
  }
  // A store is not saved beyond what it could be read back from.
  auto r = call("set", {{"path", "s.json"}, {"key", "k"}, {"value", std::string(64u << 20, 'x')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the store `s.json` would be larger than 67108864 bytes; it is not saved");
  EXPECT_EQ(read(store), "{}");
}

// A refused save answers its reason and changes nothing: not the store the page reads next, and not the file
// the program reads after a restart.
TEST_F(Store, ASaveOverTheBoundChangesNothing) {
  auto r = call("set", {{"path", "a.json"}, {"key", "big"}, {"value", std::string(64u << 20, 'x')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the store `a.json` would be larger than 67108864 bytes; it is not saved");
  EXPECT_EQ(ok("has", {{"path", "a.json"}, {"key", "big"}}), oj(false));
  ok("set", {{"path", "a.json"}, {"key", "small"}, {"value", 1}});
  EXPECT_EQ(oj::parse(read(dir_ / "a.json")), oj({{"small", 1}}));

  // A value of 30 MiB does not fit beside one of 40 MiB; once that one is deleted, the store goes on without both.
  ok("set", {{"path", "b.json"}, {"key", "40"}, {"value", std::string(40u << 20, 'v')}});
  r = call("set", {{"path", "b.json"}, {"key", "30"}, {"value", std::string(30u << 20, 'v')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the store `b.json` would be larger than 67108864 bytes; it is not saved");
  EXPECT_EQ(ok("delete", {{"path", "b.json"}, {"key", "40"}}), oj(true));
  start();
  EXPECT_EQ(ok("length", {{"path", "b.json"}}), oj(0));
}

// A store file that cannot be replaced (here a folder has taken its name) refuses every change, and each
// leaves the store as it was, with no temporary file behind.
TEST_F(Store, AFailedReplaceChangesNothing) {
  const fs::path store = dir_ / "s.json";
  const fs::path kept = dir_.parent_path() / ("orvane-store-kept-" + std::to_string(::getpid()));
  ok("set", {{"path", "s.json"}, {"key", "a"}, {"value", 1}});
  ok("set", {{"path", "s.json"}, {"key", "b"}, {"value", 2}});
  fs::rename(store, kept);
  fs::create_directories(store / "inside");
  const oj changes[] = {
      {"set", {{"key", "a"}, {"value", 10}}},
      {"set", {{"key", "c"}, {"value", 3}}},
      {"delete", {{"key", "a"}}},
      {"clear", oj::object()},
      {"reset", oj::object()},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.dump());
    oj args = change[1];
    args["path"] = "s.json";
    auto r = call(change[0].get<std::string>(), args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot replace `s.json`: Is a directory");
    EXPECT_EQ(ok("entries", {{"path", "s.json"}}), oj::parse(R"([["a",1],["b",2]])"));
    EXPECT_THAT(files(dir_), testing::ElementsAre("s.json"));
  }
  fs::remove_all(store);
  fs::rename(kept, store);
  ok("set", {{"path", "s.json"}, {"key", "c"}, {"value", 3}});
  EXPECT_EQ(read(store), oj::parse(R"({"a":1,"b":2,"c":3})").dump(2));
}

// Saves the keys `who`-0 … `who`-(count-1), one save each; answers the first error, or "" when all saved.
std::string save_keys(shell::Shell& shell, const std::string& who, int count) {
  for (int i = 0; i < count; ++i) {
    const oj args = {{"path", "s.json"}, {"key", who + "-" + std::to_string(i)}, {"value", i}};
    if (auto r = call_store(shell, "set", args); !r) return r.error();
  }
  return "";
}

// Two programs on one data directory each save a store many times at once: no save fails the other's, and
// the file is always one of theirs whole.
TEST_F(Store, TwoProgramsSavingOneStoreAtOnce) {
  constexpr int kSaves = 120;
  // Each program loads the store before either saves, so each saves only its own keys.
  ok("load", {{"path", "s.json"}});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    shell::headless::Backend backend;
    auto shell = store_shell(backend, dir_);
    const bool loaded = shell && call_store(*shell, "load", {{"path", "s.json"}}).ok();
    (void)!::write(ready[1], "r", 1);
    const std::string error = loaded ? save_keys(*shell, "other", kSaves) : "the store does not load";
    if (!error.empty()) std::fprintf(stderr, "the other program: %s\n", error.c_str());
    ::_exit(error.empty() ? 0 : 1);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(save_keys(*shell_, "this", kSaves), "");
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const auto saved_by = [&](const std::string& who) {
    oj keys = oj::object();
    for (int i = 0; i < kSaves; ++i) keys[who + "-" + std::to_string(i)] = i;
    return keys;
  };
  const auto final = oj::parse(read(dir_ / "s.json"));
  EXPECT_TRUE(final == saved_by("this") || final == saved_by("other")) << final.dump();
  EXPECT_THAT(files(dir_), testing::ElementsAre("s.json"));
}

// What a save that never finished left behind is removed when a store is loaded, once it is old enough
// not to be another program's save under way; the removal follows no link and opens nothing.
TEST_F(Store, LeftoversOfUnfinishedSavesAreRemovedAtLoad) {
  const fs::path outside = dir_.parent_path() / ("orvane-store-outside-" + std::to_string(::getpid()));
  const auto leftover = [&](const std::string& name) { return dir_ / (".store-" + name + ".tmp"); };
  const auto age = [](const fs::path& p) {
    const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), two_hours_ago, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a link to a file outside",
       [&](const fs::path& p) {
         std::ofstream(outside) << "outside";
         fs::create_symlink(outside, p);
       }},
      {"a link to a missing file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"a named pipe", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a device without end", [&](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a file left over", [&](const fs::path& p) { std::ofstream(p) << "stale and longer than the store"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    c.make(leftover("Old0x9Zq"));
    age(leftover("Old0x9Zq"));
    // Of the same pattern but fresh: the save of another program under way.
    c.make(leftover("New0x9Zq"));
    // Not of the pattern.
    c.make(dir_ / ".s.json.tmp");
    age(dir_ / ".s.json.tmp");
    c.make(leftover("short"));
    age(leftover("short"));
    const std::string before = fs::exists(outside) ? read(outside) : "(none)";
    start();
    ok("set", {{"path", "s.json"}, {"key", "k"}, {"value", c.name}});
    EXPECT_EQ(fs::exists(outside) ? read(outside) : "(none)", before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "s.json")));
    EXPECT_EQ(oj::parse(read(dir_ / "s.json")), oj({{"k", c.name}}));
    EXPECT_THAT(files(dir_), testing::ElementsAre(".s.json.tmp", ".store-New0x9Zq.tmp", ".store-short.tmp", "s.json"));
    for (const auto& f : files(dir_))
      if (f != "s.json") fs::remove(dir_ / f);
  }
  fs::remove_all(outside);
}

}  // namespace
