// The pump's decisions without a connection: source order, end-of-dictation sequences, the keepalive
// grid, expiry and the yield to a live transcription, all on a made-up clock.
#include <gtest/gtest.h>

#include "voice_typing/pump_core.hpp"

namespace {

using namespace std::chrono_literals;
using voice_typing::Clock;
using voice_typing::PumpAction;
using voice_typing::PumpActions;
using voice_typing::PumpCore;
using K = PumpAction::Kind;
using Source = PumpCore::Source;

const Clock::time_point t0{};

// Dictation 1 opened the connection.
PumpCore core() { return PumpCore(7, 1, t0, 10s, 45s); }

std::vector<K> kinds(const PumpActions& actions) {
  std::vector<K> out;
  for (auto& a : actions) out.push_back(a.kind);
  return out;
}

std::string logged(const PumpActions& actions) {
  std::string out;
  for (auto& a : actions)
    if (a.kind == K::Log) out += a.text + "\n";
  return out;
}

TEST(PumpCore, SourcesAreTakenInTheirFixedOrder) {
  struct Case {
    const char* name;
    bool attached, command, audio;
    Clock::duration at;
    Source expected;
  } cases[] = {
      {"a command beats audio", true, true, true, 0s, Source::Command},
      {"audio while attached", true, false, true, 0s, Source::Audio},
      {"clocks are not consulted while attached", true, false, false, 100s, Source::None},
      {"a command beats a due tick", false, true, false, 100s, Source::Command},
      {"a due tick beats the deadline", false, false, false, 50s, Source::Keepalive},
      {"nothing due", false, false, false, 9s, Source::None},
      {"audio is not looked at while detached", false, false, true, 0s, Source::None},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = core();
    if (!c.attached) p.on_finalize(1);
    EXPECT_EQ(p.pick(c.command, c.audio, t0 + c.at), c.expected);
  }
}

TEST(PumpCore, FinalizeSendsTheEndOfDictationOnceAndOnlyWhenAttached) {
  auto p = core();
  auto first = p.on_finalize(1);
  EXPECT_EQ(kinds(first), (std::vector<K>{K::DrainAudio, K::Detach, K::WriteSilence, K::WriteFinalize, K::Log,
                                          K::RestartExpiry}));
  EXPECT_EQ(logged(first), "[VT] conn 7 finalize sent\n");
  EXPECT_FALSE(p.attached());
  EXPECT_TRUE(p.on_finalize(1).empty());
}

TEST(PumpCore, ClosedAudioIsAnImplicitFinalizeAndALaterFinalizeIsIgnored) {
  auto p = core();
  auto implicit = p.on_audio_closed();
  EXPECT_EQ(kinds(implicit), (std::vector<K>{K::Detach, K::WriteSilence, K::WriteFinalize, K::Log, K::RestartExpiry}));
  EXPECT_EQ(logged(implicit), "[VT] conn 7 implicit finalize (audio channel closed)\n");
  EXPECT_TRUE(p.on_finalize(1).empty());
}

// A `Begin` that finds a dictation still attached ends that one first (its own `Finalize` may come later, or
// never), so the service's end marker for it comes before the new dictation's audio. Only a dictation's own
// `Finalize` ends it.
TEST(PumpCore, BeginEndsAnAttachedDictationFirstAndOnlyItsOwnFinalizeEndsOne) {
  auto p = core();
  auto replacing = p.on_begin(4);
  EXPECT_EQ(kinds(replacing), (std::vector<K>{K::DrainAudio, K::Detach, K::WriteSilence, K::WriteFinalize, K::Log,
                                              K::RestartExpiry, K::AppendPending, K::Attach}));
  for (auto& a : replacing) {
    if (a.kind == K::DrainAudio || a.kind == K::WriteSilence || a.kind == K::WriteFinalize) {
      EXPECT_EQ(a.session_id, 1u);
    }
  }
  // Taken even when a write of the batch fails: the new dictation is then handed on with its audio.
  EXPECT_EQ(replacing[6].session_id, 4u);
  EXPECT_TRUE(replacing[6].always && replacing[7].always);
  EXPECT_TRUE(p.on_finalize(1).empty());
  EXPECT_TRUE(p.attached());
  EXPECT_EQ(kinds(p.on_finalize(4)).front(), K::DrainAudio);
  EXPECT_EQ(kinds(p.on_begin(5)), (std::vector<K>{K::AppendPending, K::Attach}));
}

TEST(PumpCore, FailedWritesLeaveOnlyTheUnconditionalActions) {
  auto p = core();
  std::vector<K> always;
  for (auto& a : p.on_finalize(1))
    if (a.always) always.push_back(a.kind);
  EXPECT_EQ(always, std::vector<K>{K::Detach});
  p.write_failed();
  EXPECT_TRUE(p.failed());
  auto exit = p.exit_sequence();
  EXPECT_EQ(kinds(exit), (std::vector<K>{K::CloseCommands, K::ReleaseWarm, K::WriteEndOfAudio, K::AwaitAnswers,
                                         K::CloseSending, K::Log, K::Exit}));
  EXPECT_TRUE(std::all_of(exit.begin(), exit.end(), [](auto& a) { return a.always; }));
  EXPECT_EQ(logged(exit), "[VT] conn 7 pump exit\n");
}

TEST(PumpCore, KeepalivesFollowTheStartGridSkippingMissedTicks) {
  auto p = core();
  p.on_finalize(1);
  p.restart_expiry(t0 + 1s);
  EXPECT_EQ(p.wake_at(), t0 + 10s);
  EXPECT_EQ(kinds(p.on_tick(t0 + 10s, false)), std::vector<K>{K::WriteKeepalive});
  EXPECT_EQ(p.wake_at(), t0 + 20s);
  // Consulted late: one tick at once, the next on the grid.
  EXPECT_EQ(p.pick(false, false, t0 + 37s), Source::Keepalive);
  p.on_tick(t0 + 37s, false);
  EXPECT_EQ(p.wake_at(), t0 + 40s);
  EXPECT_EQ(p.pick(false, false, t0 + 39s), Source::None);
}

TEST(PumpCore, AnIdleConnectionExpiresAfterItsLastEndOfDictationWhateverTheKeepalives) {
  auto p = core();
  p.on_finalize(1);
  p.restart_expiry(t0 + 30s);
  for (auto tick : {10s, 20s, 30s, 40s, 50s, 60s, 70s}) {
    ASSERT_EQ(p.pick(false, false, t0 + tick), Source::Keepalive);
    p.on_tick(t0 + tick, false);
  }
  EXPECT_EQ(p.pick(false, false, t0 + 74s), Source::None);
  EXPECT_EQ(p.wake_at(), t0 + 75s);
  EXPECT_EQ(p.pick(false, false, t0 + 75s), Source::Expiry);
  auto expired = p.on_expiry();
  EXPECT_EQ(logged(expired), "[VT] conn 7 warm-expire after 45s idle\n[VT] conn 7 pump exit\n");
  EXPECT_EQ(expired.back().kind, K::Exit);
}

TEST(PumpCore, BeginDoesNotMoveTheDeadline) {
  auto p = core();
  p.on_finalize(1);
  p.restart_expiry(t0 + 5s);
  p.on_begin(2);
  p.on_audio_closed();
  // The end of the second dictation was never completed on the wire (no restart): the old deadline holds.
  EXPECT_EQ(p.wake_at(), t0 + 10s);
  p.on_tick(t0 + 10s, false);
  EXPECT_EQ(p.wake_at(), t0 + 20s);
  p.on_tick(t0 + 40s, false);
  EXPECT_EQ(p.pick(false, false, t0 + 50s), Source::Keepalive);
  p.on_tick(t0 + 50s, false);
  EXPECT_EQ(p.pick(false, false, t0 + 50s), Source::Expiry);
}

TEST(PumpCore, ATickWhileLiveTranscriptionRunsYieldsTheConnection) {
  auto p = core();
  p.on_finalize(1);
  auto yielded = p.on_tick(t0 + 10s, true);
  EXPECT_EQ(logged(yielded), "[VT] conn 7 yields to main recording\n[VT] conn 7 pump exit\n");
  EXPECT_EQ(kinds(yielded).back(), K::Exit);
}

TEST(PumpCore, ATickThatFellDueWhileAttachedFollowsTheEndOfDictation) {
  auto p = core();
  EXPECT_EQ(p.pick(false, false, t0 + 25s), Source::None);
  p.on_audio_closed();
  p.restart_expiry(t0 + 25s);
  EXPECT_EQ(p.pick(false, false, t0 + 25s), Source::Keepalive);
  EXPECT_EQ(p.pick(true, false, t0 + 25s), Source::Command);
}

TEST(PumpCore, ShutdownRunsTheExitSequence) {
  auto p = core();
  EXPECT_EQ(kinds(p.on_shutdown()), (std::vector<K>{K::CloseCommands, K::ReleaseWarm, K::WriteEndOfAudio,
                                                     K::AwaitAnswers, K::CloseSending, K::Log, K::Exit}));
}

// An idle connection that expires or yields first closes its commands, and only if none is waiting: a
// `Begin` accepted just before is taken instead of thrown away. Nothing is said, released or written before.
TEST(PumpCore, AnIdleExitClosesItsCommandsOnlyWhenNoneIsWaiting) {
  struct Case {
    const char* name;
    PumpActions (*exit)(PumpCore&);
  } cases[] = {
      {"expiry", [](PumpCore& p) { return p.on_expiry(); }},
      {"yield", [](PumpCore& p) { return p.on_tick(t0 + 10s, true); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = core();
    p.on_finalize(1);
    auto actions = c.exit(p);
    EXPECT_EQ(kinds(actions), (std::vector<K>{K::CloseCommandsIfIdle, K::Log, K::ReleaseWarm, K::WriteEndOfAudio,
                                              K::AwaitAnswers, K::CloseSending, K::Log, K::Exit}));
    // Refused, the pump takes the waiting command next and the connection goes on.
    EXPECT_EQ(p.pick(true, false, t0 + 100s), Source::Command);
    EXPECT_EQ(kinds(p.on_begin(3)), (std::vector<K>{K::AppendPending, K::Attach}));
  }
}

}  // namespace
