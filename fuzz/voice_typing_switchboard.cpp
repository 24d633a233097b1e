// Voice typing's switchboard driven through the model test's fake world: each byte is one of the world's choices
// (which event comes next, after which pause, with which answer), so any input is a sequence the driver, the
// microphone and a speech service could produce. After every event the switchboard's own check and the audit of
// its invariants must hold; once the bytes are spent the world drains to idle and the final checks must hold too.
#include <cstdio>

#include "check.hpp"
#include "tests/voice_typing/switchboard_model.hpp"

namespace {

// Long enough for three dictations to be pressed, replayed and ended; longer inputs add nothing new.
constexpr int kMaxSteps = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  voice_typing::model::Harness h;
  voice_typing::model::Bytes choices(data, size);
  for (int i = 0; i < kMaxSteps && !choices.exhausted() && h.problems.empty(); ++i) h.step(choices);
  if (h.problems.empty()) h.drain();
  if (!h.problems.empty()) std::fprintf(stderr, "%s\n", h.problems.front().c_str());
  FUZZ_CHECK(h.problems.empty());
  return 0;
}
