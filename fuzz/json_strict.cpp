// The strict JSON reader on arbitrary text: it reads what nlohmann's own parse reads, refusing only a
// repeated name, nesting past its bound and a NUL byte; both forms agree, what is read survives a round
// trip through its own text, and a refusal stays short whatever the input.
#include "check.hpp"
#include "util/json_strict.hpp"

namespace {

// A refusal quotes at most a short prefix of the input, so its size does not follow the input's.
constexpr std::size_t kMaxErrorBytes = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzzcheck::text(data, size);
  const auto plain = util::parse_strict(text);
  const auto ordered = util::parse_strict_ordered(text);
  const auto last = util::parse_strict(text, util::Duplicates::keep_last);

  // The library keeps the last value of a repeated name too, reads any depth and takes a NUL for the end.
  const auto library = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  const bool nul = text.find('\0') != std::string_view::npos;
  if (last) {
    FUZZ_CHECK(!nul);
    FUZZ_CHECK(!library.is_discarded() && library == *last);
  } else {
    FUZZ_CHECK(last.error().size() <= kMaxErrorBytes);
    FUZZ_CHECK(!last.error().starts_with("duplicate key"));
    if (!nul && !last.error().starts_with("nested deeper")) FUZZ_CHECK(library.is_discarded());
  }

  FUZZ_CHECK(plain.ok() == ordered.ok());
  if (!plain) {
    FUZZ_CHECK(plain.error().size() <= kMaxErrorBytes);
    FUZZ_CHECK(plain.error() == ordered.error());
    return 0;
  }
  FUZZ_CHECK(last.ok() && *last == *plain);
  FUZZ_CHECK(nlohmann::json(*ordered) == *plain);
  const auto again = util::parse_strict(plain->dump());
  FUZZ_CHECK(again.ok() && *again == *plain);
  return 0;
}
