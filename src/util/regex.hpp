#pragma once
// Regular expressions with Unicode classes (PCRE2 with UTF and UCP). A pattern is compiled, and
// JIT-compiled, once on its first use and then shared read-only by every thread, so patterns live in
// process-wide constants:
//
//   constinit util::LazyRegex RE_MULTI_SPACE{R"(\s{2,})"};
#include <mutex>
#include <string>
#include <string_view>

// PCRE2's compiled-pattern type, declared here so that only regex.cpp includes pcre2.h.
struct pcre2_real_code_8;

namespace util {

enum class Utf { Check, Trusted };

class LazyRegex {
 public:
  constexpr explicit LazyRegex(const char* pattern) : pattern_(pattern) {}

  // Replaces every non-overlapping match, left to right. Text without a match is not touched, so the
  // common case costs one scan and no copy. With `Utf::Check` it returns false, changing nothing, when
  // the text is not valid UTF-8; later passes over the same text may then skip the check, whose cost is
  // that of a whole scan.
  bool replace_all(std::string& text, std::string_view replacement, Utf utf = Utf::Trusted);

  // Whether the pattern matches anywhere in `text`, which must be valid UTF-8.
  bool search(std::string_view text);

 private:
  const pcre2_real_code_8* code();

  const char* pattern_;
  std::once_flag once_;
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace util
