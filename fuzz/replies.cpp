// The readers of plain (not streamed) replies on one arbitrary body: the Messages API and the maker's
// service digest replies, the speech-key reply and the web translation reply's walkers.
#include "check.hpp"
#include "llm/replies.hpp"
#include "llm/translation.hpp"
#include "soniox/token_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzzcheck::text(data, size);
  (void)llm::read_claude_response(body);
  (void)llm::read_proxy_digest_response(body);
  (void)soniox::read_token_reply(body);

  const auto reply = llm::read_translation_reply(body);
  if (!reply) return 0;
  // The joined translation is the segments' targets in order: a segment only leaves out empty pieces.
  std::string joined;
  for (const auto& s : llm::translation_segments(*reply)) {
    FUZZ_CHECK(!s.source.empty() || !s.target.empty());
    joined += s.target;
    FUZZ_CHECK(fuzzcheck::writable(llm::to_json(s)));
  }
  FUZZ_CHECK(joined == llm::translation_text(*reply));
  return 0;
}
