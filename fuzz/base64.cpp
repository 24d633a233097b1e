// Base64 decoding of arbitrary text, and the round trip of arbitrary bytes.
#include <algorithm>
#include <span>

#include "check.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzzcheck::text(data, size);
  // Only canonical text is accepted, so what decodes encodes back to the very same text.
  if (auto bytes = util::base64_decode(text)) FUZZ_CHECK(util::base64_encode(*bytes) == text);

  const auto decoded = util::base64_decode(util::base64_encode(std::span(data, size)));
  FUZZ_CHECK(decoded.ok() && std::ranges::equal(*decoded, std::span(data, size)));
  return 0;
}
