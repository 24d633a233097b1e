/*
 * Checks that the commands for screen capture protection cover every window of the process,
 * including one the shell does not manage. Each test gets its own shell, sends commands as `main`,
 * and then reads the windows back. For managed windows it compares the platform's sharing type
 * with the shell's own protected flag, so that the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using oj = nlohmann::ordered_json;

struct Seen {
  std::int64_t sharing_type;
  bool content_protected;
  bool operator==(const Seen&) const = default;
};

class ScreenShare : public testing::Test {
 protected:
  ScreenShare() : s_(apptest::fresh_shell("screen-share")) {}

  void invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    std::optional<shell::CommandResult> answer;
    // The callback writes to a local by reference, and the check follows directly, so the command
    // has to answer before `invoke` returns.
    s_->core.invoke("main", std::string(command), args, [&](shell::CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer && answer->ok()) << command;
    EXPECT_EQ(std::get<oj>(**answer), oj(nullptr));
  }

  // The label must name an open window, since the result is used without a check.
  Seen managed(std::string_view label) {
    auto w = s_->app().get_window(label);
    return {apptest::record(*w).sharing_type, *w->is_content_protected()};
  }

  std::unique_ptr<apptest::HeadlessShell> s_;
};

TEST_F(ScreenShare, EveryWindowOfTheProcessLeavesScreenCaptureAndComesBack) {
  // A window of the process that the shell does not manage, as a system panel would be.
  const auto unmanaged = platform::current().create_window();
  invoke("set_all_windows_content_protected");
  EXPECT_EQ(managed("main"), (Seen{platform::kSharingNone, true}));
  EXPECT_EQ(unmanaged->sharing_type(), platform::kSharingNone);

  // The overlay opened afterwards starts captured; the next call covers it too.
  shell::WindowConfig pip;
  pip.label = "orvane-pip";
  pip.url = "/pip.html";
  ASSERT_TRUE(s_->core.open_window(pip).ok());
  EXPECT_EQ(managed("orvane-pip"), (Seen{platform::kSharingReadOnly, false}));
  // The second round shows that protecting windows already protected changes nothing.
  for (int i = 0; i < 2; ++i) {
    invoke("set_all_windows_content_protected");
    EXPECT_EQ(managed("orvane-pip"), (Seen{platform::kSharingNone, true}));
    EXPECT_EQ(managed("main"), (Seen{platform::kSharingNone, true}));
  }

  // Unprotecting brings back the overlay that configure_pip_overlay had protected, and the rest.
  invoke("configure_pip_overlay", {{"label", "orvane-pip"}, {"stealth", true}});
  for (int i = 0; i < 2; ++i) {
    invoke("set_all_windows_content_unprotected");
    EXPECT_EQ(managed("main"), (Seen{platform::kSharingReadOnly, false}));
    EXPECT_EQ(managed("orvane-pip"), (Seen{platform::kSharingReadOnly, false}));
    EXPECT_EQ(unmanaged->sharing_type(), platform::kSharingReadOnly);
  }
  // Goes through the platform's own list, so windows not named above are covered too.
  for (auto& ns : platform::current().windows()) EXPECT_EQ(ns->sharing_type(), platform::kSharingReadOnly);
  unmanaged->close();
}

}  // namespace
