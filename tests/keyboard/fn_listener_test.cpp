// The Fn-key listener on the simulated event tap: press and release by the Fn flag alone, one listener
// thread however often it is installed, a new try after a refused tap, and the focus given back.
#include <unistd.h>

#include "fixture.hpp"
#include "keyboard/fn_listener.hpp"
#include "peer_process.hpp"

namespace {

namespace fn = keyboard::fn_listener;
using testsupport::wait_until;

constexpr std::uint64_t kFn = platform::kEventFlagMaskSecondaryFn;
// A second modifier bit, to show that changes of other flags cause no event.
constexpr std::uint64_t kShift = 0x20000;

class FnListener : public KeyboardFixture {
 protected:
  nlohmann::ordered_json install() { return value(fn::voice_typing_install_fn_listener); }
  // The assertion fails when the post is not taken; being in a helper, it ends only the helper and
  // not the test.
  void flags(std::uint64_t f) { ASSERT_TRUE(sim_.event_taps->post_flags_changed_and_wait(f)); }
};

TEST_F(FnListener, OnlyChangesOfTheFnFlagBecomeEvents) {
  sim_.accessibility->set_trusted(true);
  ASSERT_EQ(install(), true);
  // The tap may not be ready when install returns, so posts are repeated until one is taken. Flags
  // of 0 hold no Fn bit and leave the recorded events empty for the steps below.
  ASSERT_TRUE(wait_until([&] { return sim_.event_taps->post_flags_changed_and_wait(0); }));
  struct Step {
    std::uint64_t flags;
    std::vector<std::string> events_so_far;
  } steps[] = {
      {kFn, {"vt:fn-pressed"}},
      {kFn, {"vt:fn-pressed"}},
      {kFn | kShift, {"vt:fn-pressed"}},
      {kShift, {"vt:fn-pressed", "vt:fn-released"}},
      {0, {"vt:fn-pressed", "vt:fn-released"}},
      {kFn, {"vt:fn-pressed", "vt:fn-released", "vt:fn-pressed"}},
      {0, {"vt:fn-pressed", "vt:fn-released", "vt:fn-pressed", "vt:fn-released"}},
  };
  // Each row lists all events since the start, not just its own. The second kFn and kFn | kShift
  // add nothing because Fn was already down; kShift alone drops the Fn bit and so counts as the
  // release.
  for (auto& s : steps) {
    SCOPED_TRACE(s.flags);
    flags(s.flags);
    EXPECT_EQ(events(), s.events_so_far);
  }
}

TEST_F(FnListener, InstallingTenTimesStartsOneListener) {
  // Without the accessibility permission the command answers false and creates no tap, so the
  // later count starts from zero.
  EXPECT_EQ(install(), false);
  EXPECT_EQ(sim_.event_taps->taps_created(), 0u);
  sim_.accessibility->set_trusted(true);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(install(), true);
  ASSERT_TRUE(wait_until([&] { return sim_.event_taps->post_flags_changed_and_wait(0); }));
  EXPECT_EQ(sim_.event_taps->taps_created(), 1u);
  EXPECT_TRUE(fn::INSTALLED);
}

TEST_F(FnListener, ARefusedTapIsTriedAgainByTheNextInstall) {
  sim_.accessibility->set_trusted(true);
  struct Case {
    const char* name;
    bool tap_fails, source_fails;
    std::string line;
  } cases[] = {
      {"tap", true, false, "[VT] CGEventTap install failed — Accessibility permission required.\n"},
      {"run-loop source", false, true, "[VT] CFRunLoopSource creation failed\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.event_taps->set_tap_fails(c.tap_fails);
    sim_.event_taps->set_source_fails(c.source_fails);
    ::testing::internal::CaptureStderr();
    // The command answers true even though the tap or its source is refused: the failure shows
    // only afterwards, when INSTALLED falls back to false. That wait has to come before the
    // captured text is read.
    EXPECT_EQ(install(), true);
    EXPECT_TRUE(wait_until([] { return !fn::INSTALLED; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  sim_.event_taps->set_tap_fails(false);
  sim_.event_taps->set_source_fails(false);
  EXPECT_EQ(install(), true);
  // Posting stops at the first press that is taken, so exactly one event is expected from the
  // listener that the new try started.
  ASSERT_TRUE(wait_until([&] { return sim_.event_taps->post_flags_changed_and_wait(kFn); }));
  EXPECT_EQ(events(), std::vector<std::string>{"vt:fn-pressed"});
}

TEST_F(FnListener, FocusGoesBackToTheOtherApplicationOfTheLastPress) {
  // With no press remembered, the command still succeeds with null and activates nothing.
  EXPECT_EQ(value(fn::voice_typing_restore_prev_focus), nullptr);
  EXPECT_TRUE(sim_.workspace->activated().empty());

  sim_.accessibility->set_trusted(true);
  ASSERT_EQ(install(), true);
  ASSERT_TRUE(wait_until([&] { return sim_.event_taps->post_flags_changed_and_wait(0); }));
  sim_.workspace->set_frontmost(4242);
  flags(kFn);
  flags(0);
  EXPECT_EQ(fn::PREV_FRONTMOST_PID, 4242);
  // A press while this application is in front, or with nothing in front, keeps the earlier one.
  sim_.workspace->set_frontmost(::getpid());
  // The three presses differ only in what is in front: another process, this one, then none. Only
  // the first may set the remembered process id.
  flags(kFn);
  flags(0);
  sim_.workspace->set_frontmost(std::nullopt);
  flags(kFn);
  flags(0);
  EXPECT_EQ(fn::PREV_FRONTMOST_PID, 4242);
  // Three presses and three releases: a press that leaves the remembered process id alone is still
  // reported.
  EXPECT_EQ(events().size(), 6u);

  sim_.workspace->set_running({4242});
  EXPECT_EQ(value(fn::voice_typing_restore_prev_focus), nullptr);
  EXPECT_EQ(sim_.workspace->activated(), std::vector<std::int32_t>{4242});
  // The application has quit since.
  sim_.workspace->set_running({});
  EXPECT_EQ(value(fn::voice_typing_restore_prev_focus), nullptr);
  // Still the single entry from the earlier call, so no activation was tried for a process that is
  // not running.
  EXPECT_EQ(sim_.workspace->activated(), std::vector<std::int32_t>{4242});
}

}  // namespace
