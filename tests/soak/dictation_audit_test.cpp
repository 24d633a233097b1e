// The soak's reckoning of dictations: each rule catches the fault it is there for and lets the orders the
// design allows pass.
#include "dictation_audit.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DictationAudit, OnlyTheOrdersADictationCanEndWithPass) {
  for (const char* ok : {"bls", "be", "bss", "bs", "bse", "bes", "bses", "bles", "blss", "ble"}) {
    SCOPED_TRACE(ok);
    EXPECT_FALSE(soak::audit_dictation_states(ok));
  }
  struct Case {
    const char* seen;
    const char* fault;
  } broken[] = {
      {"", "never reported"},
      {"b", "never ended"},
      {"bl", "a press left listening"},
      {"bsl", "reported listening after its release"},
      {"blsss", "ended three times"},
      {"bbls", "started twice"},
      {"ls", "no start"},
      {"blse", "an error after it was confirmed"},
  };
  for (auto& c : broken) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(soak::audit_dictation_states(c.seen),
              "events \"" + std::string(c.seen) + "\" (b starting, l listening, s stopped, e error)");
  }
}

TEST(DictationAudit, ADictationEndedStoppedWithoutWordsIsLostUnlessALossOverlapsIt) {
  using soak::Words;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const std::vector<soak::Loss> losses{{at(1000), at(1100)}, {at(5000), at(9000)}};
  struct Case {
    const char* name;
    const char* seen;
    bool words;
    int began, ended;
    Words want;
  } cases[] = {
      {"words before its end", "bls", true, 0, 500, Words::Heard},
      {"an error, no words", "ble", false, 0, 500, Words::Failed},
      {"an error after stopped", "bses", false, 0, 500, Words::Failed},
      {"no words, no loss", "bls", false, 0, 500, Words::LostSilently},
      {"no words, a loss ended before it began", "bss", false, 1200, 1500, Words::LostSilently},
      {"no words, a loss began after it ended", "bls", false, 200, 900, Words::LostSilently},
      {"no words, a close while it ran", "blss", false, 900, 1050, Words::Excused},
      {"no words, pressed during a stall", "bls", false, 6000, 9500, Words::Excused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(soak::audit_words(c.seen, c.words, at(c.began), at(c.ended), losses), c.want);
  }
}

TEST(DictationAudit, ChunksMustComeFromSomeDictationsCaptureWindow) {
  const std::vector<soak::CaptureWindow> windows{{10, 20}, {18, 30}, {50, 60}, {70, 70}};
  EXPECT_TRUE(soak::audit_dictation_audio({10, 12, 19, 28, 50, 58}, windows).empty());
  EXPECT_EQ(soak::audit_dictation_audio({8, 30, 44, 60, 70}, windows),
            (std::vector<std::string>{"dictation chunk 8 was captured while no dictation was running",
                                      "dictation chunk 30 was captured while no dictation was running",
                                      "dictation chunk 44 was captured while no dictation was running",
                                      "dictation chunk 60 was captured while no dictation was running",
                                      "dictation chunk 70 was captured while no dictation was running"}));
}

}  // namespace
