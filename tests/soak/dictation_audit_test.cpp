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
