/*
 * Compiles a PCRE2 pattern on first use, then searches or replaces with it. Both operations get
 * the compiled code from one place, which builds it once even when threads race. They also share
 * one match block per thread, so each match overwrites that thread's previous result.
 */
#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "util/diag.hpp"

namespace util {

namespace {

// Capture groups a pattern may have: the match data below is sized for them.
constexpr uint32_t kMaxGroups = 9;

[[noreturn]] void bad_pattern(const char* pattern, const char* what, PCRE2_SIZE offset, int error) {
  // Patterns are constants of the program: a failure is a build fault, not a runtime condition.
  util::diagf("[Orvane] Regular expression {} {} at {} (error {})", pattern, what, offset, error);
  std::abort();
}

pcre2_match_data* thread_match_data() {
  // Compiled code can be shared between threads but match data cannot. The extra pair holds the
  // whole match.
  thread_local std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create(kMaxGroups + 1, nullptr), &pcre2_match_data_free);
  return data.get();
}

}  // namespace

const pcre2_code* LazyRegex::code() {
  std::call_once(once_, [this] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (code_ == nullptr) bad_pattern(pattern_, "failed to compile", offset, error);
    uint32_t groups = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
    // With more groups than pairs, a successful match could return 0, which the callers treat as
    // no match.
    if (groups > kMaxGroups) bad_pattern(pattern_, "has too many groups", 0, 0);
    // Without JIT support the interpreter runs the same pattern, only slower.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  });
  return code_;
}

bool LazyRegex::search(std::string_view text) {
  // PCRE2 10.42 refuses a null subject even when it is empty.
  const char* subject = text.empty() ? "" : text.data();
  // The UTF check is skipped, so the text must already be valid UTF-8.
  const int rc = pcre2_match(code(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, PCRE2_NO_UTF_CHECK,
                             thread_match_data(), nullptr);
  return rc > 0;
}

bool LazyRegex::replace_all(std::string& text, std::string_view replacement, Utf utf) {
  const pcre2_code* re = code();
  pcre2_match_data* data = thread_match_data();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const uint32_t check = utf == Utf::Trusted ? PCRE2_NO_UTF_CHECK : 0;
  int rc = pcre2_match(re, subject, text.size(), 0, check, data, nullptr);
  // These codes are negative and descend from ERR1 to ERR21, hence the reversed bounds. False
  // means invalid UTF-8, with the text untouched.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false;
  if (rc <= 0) return true;

  // The match found above serves as the first replacement, and a short buffer makes the call
  // report the size it needs.
  const uint32_t options =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  // The extra unit is for the terminating zero: 10 bytes of text and a 3-byte replacement start
  // with 14.
  std::string out(text.size() + replacement.size() + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    rc = pcre2_substitute(re, subject, text.size(), 0, options, data, nullptr,
                          reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      // The reported length includes the terminating zero, so the second attempt fits.
      out.resize(length);
      continue;
    }
    if (rc >= 0) {
      out.resize(length);
      // The subject points into the text, so it is replaced only after substitution succeeds.
      text.swap(out);
    }
    break;
  }
  return true;
}

}  // namespace util
