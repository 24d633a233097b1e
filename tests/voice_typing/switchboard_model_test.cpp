// The switchboard against a fake world: thousands of seeded random sequences (3 presses, every event in random
// order, time in random steps that never skip a deadline), each checked after every event and drained to idle;
// then the faults once found in the hand-built connection side, as scripted rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "switchboard_model.hpp"

namespace {

using namespace std::chrono_literals;
using testing::IsEmpty;
using voice_typing::ConnId;
using voice_typing::SessionId;
using voice_typing::model::Harness;
namespace ev = voice_typing::ev;
namespace act = voice_typing::act;

// Enough sequences to meet every order of events many times, in a few seconds under the sanitizers.
constexpr std::uint64_t kSequences = 4000;

// Every choice in a run comes from the one generator seeded here, so the same seed repeats the
// same run; the test below relies on that to replay a failing seed with tracing on. A run stops at
// its first problem and then skips the drain, so the trace ends close to the event that broke the
// rule.
Harness sequence(std::uint64_t seed, bool tracing) {
  Harness h;
  h.tracing = tracing;
  voice_typing::model::Seeded choices(seed);
  const auto steps = 10 + choices.below(70);
  for (std::uint32_t i = 0; i < steps && h.problems.empty(); ++i) h.step(choices);
  if (h.problems.empty()) h.drain();
  return h;
}

std::string last_lines(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  // Comparing before subtracting keeps the unsigned index from wrapping when there are fewer than
  // n lines: 100 lines with n = 60 start at 40, 20 lines start at 0.
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

TEST(SwitchboardModel, RandomSequencesKeepTheInvariants) {
  // ORVANE_SWITCHBOARD_SEED runs that one sequence alone.
  const char* fixed = std::getenv("ORVANE_SWITCHBOARD_SEED");
  // strtoull gives 0 for text that is not a number, so such a value runs seed 0. Without the
  // variable the seeds are 1 to 4000.
  const std::uint64_t first = fixed ? std::strtoull(fixed, nullptr, 10) : 1;
  const std::uint64_t count = fixed ? 1 : kSequences;
  std::uint64_t events = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    // Runs go untraced, and just the failing seed is run a second time with a trace. The return
    // after the first failure keeps one broken rule from being reported for thousands of seeds.
    const Harness h = sequence(seed, false);
    events += h.events;
    if (h.problems.empty()) continue;
    SCOPED_TRACE(fmt::format("seed {} (ORVANE_SWITCHBOARD_SEED={} runs it alone)", seed, seed));
    ADD_FAILURE() << h.problems.front() << "\n" << last_lines(sequence(seed, true).trace, 60);
    return;
  }
  std::printf("%llu sequences, %llu events\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(events));
}

// A press that reaches "listening" on a connection the world opens at once; the connection is the warm one.
std::pair<SessionId, ConnId> listening(Harness& h, const std::string& lang = "multi") {
  // The connection is asked for when the microphone opens, so the settle has to follow that event.
  // A returned id of 0 means no connection is warm, since real ids start at 1.
  const SessionId s = h.press(lang);
  h.feed(ev::MicOpened{s});
  h.settle();
  return {s, h.board.warm().value_or(0)};
}

// Exactly once: a session attached twice to a connection fails this just as a missing one does.
bool carries(const Harness& h, ConnId c, SessionId s) { return std::ranges::count(h.board.carried(c), s) == 1; }

// A row gets a fresh harness and need not end idle: the test that runs it drains the harness and
// checks its problems afterwards.
struct Row {
  const char* name;
  std::function<void(Harness&)> run;
};

const Row kRows[] = {
    {"a late connect of a released press leaves the held dictation its connection and its words",
     [](Harness& h) {
       const SessionId s1 = h.press();
       h.feed(ev::MicOpened{s1});
       const ConnId c1 = h.last_open();
       h.release();
       const SessionId s2 = h.press();
       h.feed(ev::MicOpened{s2});
       const ConnId c2 = h.last_open();
       h.release();
       h.advance(400ms);
       h.feed(ev::Connected{c1});
       // Other connects are held back, so c2 is still opening when the third press comes.
       h.settle({.connect = false});
       // The first s is the stop at the release, the second follows the answer to the dictation's
       // end. No l stands between them because the press was over before its connection opened.
       ASSERT_EQ(h.audit.states(s1), "bss");
       ASSERT_EQ(h.board.warm(), c1);

       const SessionId s3 = h.press();
       h.feed(ev::MicOpened{s3});
       EXPECT_EQ(h.audit.states(s3), "bl");
       for (int i = 0; i < 30; ++i) {
         h.speak(s3);
         h.run_for(60ms, {.connect = false});
       }
       h.say(c1, "one two");
       h.advance(700ms);
       h.feed(ev::Connected{c2});  // 2.5 s after its press
       h.settle();
       EXPECT_EQ(h.audit.states(s2), "bss");
       EXPECT_TRUE(carries(h, c1, s3));
       EXPECT_EQ(h.board.warm(), c1);
       for (int i = 0; i < 28; ++i) {
         h.speak(s3);
         h.run_for(60ms);
       }
       h.say(c1, " three");
       h.release();
       h.settle();
       EXPECT_EQ(h.audit.states(s3), "bls");
       EXPECT_EQ(h.words(s3), "one two three");
       // Nothing was spoken in the first dictation, so the audio on c1 must equal the third one's
       // alone: 30 chunks before the late connect and 28 after it, 58 in order.
       EXPECT_EQ(h.wire(c1).audio, h.spoken[s3]);
       // The connection that answered its released dictation closes after its answer.
       EXPECT_EQ(h.wire(c2).frames.back(), voice_typing::Frame::Close);
       EXPECT_FALSE(h.services.contains(c2));
     }},
    {"a dictation moved off a stalled connection while a newer one holds the warm slot opens a bounded number",
     [](Harness& h) {
       const auto [s1, c1] = listening(h, "en-US");
       for (int i = 0; i < 3; ++i) h.speak(s1);
       h.settle();
       h.services.at(c1).stalled = true;
       h.release();
       // A different language keeps this press from reusing c1, so c2 takes the warm slot while s1
       // still waits behind the stalled write.
       const auto [s2, c2] = listening(h, "fr");
       ASSERT_NE(c2, c1);
       h.fresh.refuse = true;  // every connection opened to move it is refused
       h.run_for(60s);
       // Two opens for the presses and two refused ones for moving s1. The 60 s leave room for
       // further attempts to show up in the count.
       EXPECT_EQ(h.all<act::Open>().size(), 2u + 2u);
       EXPECT_EQ(h.audit.states(s1), "bles");
       EXPECT_EQ(h.audit.states(s2), "bl");
       EXPECT_TRUE(carries(h, c2, s2));
       EXPECT_EQ(h.board.warm(), c2);
     }},
    {"a service that never answers the end: error within 45 s of the release, after its replays",
     [](Harness& h) {
       // Set before the first press, so that the first connection and those opened for the replays
       // are all mute.
       h.fresh.mute = true;
       const auto [s, c] = listening(h);
       for (int i = 0; i < 5; ++i) h.speak(s);
       h.settle();
       h.release();
       const auto released = h.now;
       h.run_for(60s);
       EXPECT_EQ(h.audit.states(s), "bles");
       // The limit runs from the release and spans all the replays together; it does not start
       // again with each connection.
       EXPECT_LE(h.ended_at(s), released + 45s);
       EXPECT_EQ(h.all<act::Open>().size(), std::size_t{voice_typing::kMaxConnectionsPerDictation});
       EXPECT_EQ(h.all<act::Drop>().size(), std::size_t{voice_typing::kMaxConnectionsPerDictation});
     }},
    {"9 s spoken behind a stalled write all reach the replay's connection",
     [](Harness& h) {
       const auto [s, c] = listening(h);
       h.services.at(c).stalled = true;
       for (int i = 0; i < 150; ++i) {
         h.speak(s);
         h.run_for(60ms);
       }
       h.release();
       h.run_for(60s);
       EXPECT_EQ(h.audit.states(s), "bls");
       const auto opens = h.all<act::Open>();
       ASSERT_EQ(opens.size(), 2u);
       // The count is checked on its own because two equal lists would also pass if chunks were
       // missing from both. 150 chunks of 60 ms are the 9 s.
       EXPECT_EQ(h.wire(opens[1].second.conn).audio.size(), 150u);
       EXPECT_EQ(h.wire(opens[1].second.conn).audio, h.spoken[s]);
     }},
    {"the dictation during which the service stalled does not end with a bare stopped",
     [](Harness& h) {
       const auto [s1, c] = listening(h);
       h.speak(s1);
       h.release();
       h.settle();
       ASSERT_EQ(h.audit.states(s1), "bls");
       // Both settings are needed: the first silences the connection already open, the second
       // those opened for replays, which would otherwise answer and end the dictation without an
       // error.
       h.services.at(c).mute = true;
       h.fresh.mute = true;
       const auto [s2, c2] = listening(h);
       EXPECT_EQ(c2, c);
       for (int i = 0; i < 5; ++i) h.speak(s2);
       h.settle();
       h.release();
       h.run_for(60s);
       EXPECT_EQ(h.audit.states(s2), "bles");
     }},
    {"a stale press: its microphone opened after its release is released at once",
     [](Harness& h) {
       const SessionId s = h.press();
       h.release();
       EXPECT_EQ(h.audit.states(s), "bs");
       const auto out = h.feed(ev::MicOpened{s});
       EXPECT_EQ(std::ranges::count_if(out,
                                       [&](const voice_typing::Action& a) {
                                         const auto* r = std::get_if<act::ReleaseMic>(&a);
                                         return r && r->session == s;
                                       }),
                 1);
     }},
    {"a blocked write ends at its deadline while the service keeps sending",
     [](Harness& h) {
       const auto [s, c] = listening(h);
       h.services.at(c).stalled = true;
       h.speak(s);
       const auto blocked = h.now;
       // A message arrives every second while the write hangs. If incoming traffic put off the
       // write's deadline, the drop would come later than the exact time expected below, or not
       // within the 30 s.
       while (h.services.contains(c) && h.now < blocked + 30s && h.problems.empty()) {
         h.say(c, "la", false);
         h.advance(1s);
       }
       const auto drops = h.all<act::Drop>();
       ASSERT_EQ(drops.size(), 1u);
       EXPECT_EQ(drops[0].second.conn, c);
       EXPECT_EQ(drops[0].first, blocked + h.board.timings().write);
       h.run_for(1s);
       // The second open replaces the dropped connection for the dictation still held, whose
       // states stay "bl": the move is not reported as a new start.
       EXPECT_EQ(h.all<act::Open>().size(), 2u);
       EXPECT_EQ(h.audit.states(s), "bl");
     }},
};

TEST(SwitchboardModel, FaultsOnceFound) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.tracing = true;
    // A failed ASSERT inside a row leaves just the row's own function, so the drain and the check
    // of the problems still run.
    row.run(h);
    h.drain();
    EXPECT_THAT(h.problems, IsEmpty()) << last_lines(h.trace, 40);
  }
}

}  // namespace
