// The soak's reckoning of dictations: each rule catches the fault it is there for and lets the orders the
// design allows pass.
#include "dictation_audit.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DictationAudit, OnlyTheOrdersADictationCanEndWithPass) {
  for (const char* ok : {"bls", "be", "bss", "bse", "bles", "bses"}) {
    SCOPED_TRACE(ok);
    EXPECT_FALSE(soak::audit_dictation_states(ok));
  }
  // `fault` only labels a failing case in the trace. The message itself names no cause, just the
  // sequence seen.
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
      {"bs", "released during the connect and never answered"},
      {"blss", "ended twice, the first time without an answer"},
      {"ble", "an error that the end does not follow"},
      {"bes", "its release reported after its error"},
  };
  for (auto& c : broken) {
    SCOPED_TRACE(c.fault);
    // An empty optional never equals a string, so a broken order that was let through fails here
    // as well.
    EXPECT_EQ(soak::audit_dictation_states(c.seen),
              "events \"" + std::string(c.seen) + "\" (b starting, l listening, s stopped, e error)");
  }
}

TEST(DictationAudit, ADictationEndedStoppedWithoutWordsWasLost) {
  using soak::Words;
  // `bls` and `bss` appear with and without words, since words alone decide between Heard and Lost
  // there. `bses` with words shows that an error still wins.
  struct Case {
    const char* seen;
    bool words;
    Words want;
  } cases[] = {
      {"bls", true, Words::Heard},   {"bss", true, Words::Heard},  {"bles", false, Words::Failed},
      {"bses", true, Words::Failed}, {"be", false, Words::Failed}, {"bls", false, Words::Lost},
      {"bss", false, Words::Lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seen << (c.words ? " with words" : " without words"));
    EXPECT_EQ(soak::audit_words(c.seen, c.words), c.want);
  }
}

TEST(DictationAudit, ConnectionsAreCountedByThePressWhoseKeyTheyCarry) {
  // One press each has one, two, three and four connections, which puts a 1 in every slot. The
  // three shared keys are one without the prefix, the bare prefix with no number, and one with the
  // prefix in the middle.
  const auto counts = soak::count_connections(
      {"dk-1", "dk-2", "dk-2", "dk-3", "dk-3", "dk-3", "dk-4", "dk-4", "dk-4", "dk-4", "speech-key-1", "dk-", "x-dk-5"},
      "dk-");
  EXPECT_EQ(counts.dictations, (std::array<std::size_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(counts.shared, 3u);
}

TEST(DictationAudit, EveryBufferADictationSurelyCapturedMustBeInAChunk) {
  // The chunks are out of order on purpose, as the function sorts its own copy.
  EXPECT_TRUE(soak::missing_buffers({20, 10, 12, 14, 16, 18}, 10, 21).empty());
  EXPECT_TRUE(soak::missing_buffers({9, 11, 13}, 10, 15).empty()) << "chunks may straddle the first buffer";
  EXPECT_TRUE(soak::missing_buffers({10, 12}, 10, 15).empty()) << "the last buffer's chunk may be cut short";
  // Buffers 10 to 17 are checked. Chunk 10 holds 10 and 11, chunk 16 holds 16 and 17, and the four
  // between are missing.
  EXPECT_EQ(soak::missing_buffers({10, 16}, 10, 19), (std::vector<std::uint32_t>{12, 13, 14, 15}));
  // With no chunks, each checked buffer is missing; 6 is the last one and is left out.
  EXPECT_EQ(soak::missing_buffers({}, 4, 7), (std::vector<std::uint32_t>{4, 5}));
}

TEST(DictationAudit, ChunksMustComeFromSomeDictationsCaptureWindow) {
  // The first two windows overlap and act as 10 to 30, and the last one is empty, so it admits
  // nothing.
  const std::vector<soak::CaptureWindow> windows{{10, 20}, {18, 30}, {50, 60}, {70, 70}};
  EXPECT_TRUE(soak::audit_dictation_audio({10, 12, 19, 28, 50, 58}, windows).empty());
  // In turn: before the first span, at an exclusive end, in a gap, at another end, and at the
  // empty window.
  EXPECT_EQ(soak::audit_dictation_audio({8, 30, 44, 60, 70}, windows),
            (std::vector<std::string>{"dictation chunk 8 was captured while no dictation was running",
                                      "dictation chunk 30 was captured while no dictation was running",
                                      "dictation chunk 44 was captured while no dictation was running",
                                      "dictation chunk 60 was captured while no dictation was running",
                                      "dictation chunk 70 was captured while no dictation was running"}));
}

}  // namespace
