#include "soniox/text_tidy.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "soniox/utf8.hpp"
#include "util/diag.hpp"

namespace soniox {

namespace {

enum class Utf { Check, Trusted };

// A process-wide pattern, compiled (and JIT-compiled) on its first use and then shared read-only.
class LazyRegex {
 public:
  constexpr explicit LazyRegex(const char* pattern) : pattern_(pattern) {}

  // Replaces every non-overlapping match, left to right. Text without a match is not touched, so the
  // common case costs one scan and no copy. With `Utf::Check` it returns false, changing nothing, when
  // the text is not valid UTF-8; later passes over the same text may then skip the check, whose cost is
  // that of a whole scan.
  bool replace_all(std::string& text, std::string_view replacement, Utf utf = Utf::Trusted);

 private:
  const pcre2_code* code();

  const char* pattern_;
  std::once_flag once_;
  pcre2_code* code_ = nullptr;
};

const pcre2_code* LazyRegex::code() {
  std::call_once(once_, [this] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_ == nullptr) {
      // The patterns are constants of this file: a failure is a build fault, not a runtime condition.
      util::diagf("[Orvane] Regular expression {} failed to compile at {} (error {})", pattern_, offset, error);
      std::abort();
    }
    // Without JIT support the interpreter runs the same pattern, only slower.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  });
  return code_;
}

// Every pattern here has at most two groups.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(pcre2_match_data_create(3, nullptr),
                                                                                    &pcre2_match_data_free);
  return data.get();
}

bool LazyRegex::replace_all(std::string& text, std::string_view replacement, Utf utf) {
  const pcre2_code* re = code();
  pcre2_match_data* data = thread_match_data();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const uint32_t check = utf == Utf::Trusted ? PCRE2_NO_UTF_CHECK : 0;
  int rc = pcre2_match(re, subject, text.size(), 0, check, data, nullptr);
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false;
  if (rc <= 0) return true;

  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                           PCRE2_NO_UTF_CHECK;
  std::string out(text.size() + replacement.size() + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    rc = pcre2_substitute(re, subject, text.size(), 0, options, data, nullptr,
                          reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(length);
      continue;
    }
    if (rc >= 0) {
      out.resize(length);
      text.swap(out);
    }
    break;
  }
  return true;
}

constinit LazyRegex RE_FILLER_WORDS{R"((?i)\b(um|uh|ah|eh|er|erm|hmm|hm|mhm|uh huh)\b)"};
// White space is Unicode White_Space, as in the trim: under UCP "\s" also takes U+180E.
constinit LazyRegex RE_MULTI_SPACE{R"([\p{White_Space}]{2,})"};
constinit LazyRegex RE_CJK_SPACE{
    R"(([\x{3040}-\x{30ff}\x{3400}-\x{9fff}\x{3000}-\x{303f}\x{ff01}-\x{ff60}\x{ffe0}-\x{ffef}])[\p{White_Space}]+)"
    R"(([\x{3040}-\x{30ff}\x{3400}-\x{9fff}\x{3000}-\x{303f}\x{ff01}-\x{ff60}\x{ffe0}-\x{ffef}]))"};
constinit LazyRegex RE_CONSECUTIVE_CN_COMMAS{"，{2,}"};
constinit LazyRegex RE_CONSECUTIVE_EN_COMMAS{",{2,}"};

constexpr std::string_view kFullStop = "。";
constexpr std::string_view kFullWidthComma = "，";
static_assert(kFullStop.size() == kFullWidthComma.size());

// Every "。" becomes "，", except that a closing run of them becomes one "。". Both marks have the same
// length in UTF-8, so this works in place.
void fold_full_stops(std::string& s) {
  std::size_t end = s.size();
  while (std::string_view(s).substr(0, end).ends_with(kFullStop)) end -= kFullStop.size();
  for (std::size_t pos = s.find(kFullStop); pos < end; pos = s.find(kFullStop, pos + kFullStop.size()))
    s.replace(pos, kFullWidthComma.size(), kFullWidthComma);
  if (end < s.size()) s.replace(end, std::string::npos, kFullStop);
}

void replace_plain(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (; pos != std::string::npos; pos = text.find(from, done)) {
    out.append(text, done, pos - done).append(to);
    done = pos + from.size();
  }
  out.append(text, done);
  text.swap(out);
}

template <class Pred>
std::string_view trim_if(std::string_view s, Pred drop) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!drop(utf8::decode(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && utf8::is_continuation(s[start])) --start;
    std::size_t pos = start;
    if (!drop(utf8::decode(s, pos))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Shrinks `s` in place to `part`, a view into it.
void keep_only(std::string& s, std::string_view part) {
  auto begin = static_cast<std::size_t>(part.data() - s.data());
  s.erase(begin + part.size());
  s.erase(0, begin);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_if(text, utf8::is_white_space); }

std::string clean_fillers(std::string_view text, Fillers filler_switch) {
  std::string s(text);
  if (filler_switch == Fillers::Remove && !RE_FILLER_WORDS.replace_all(s, "", Utf::Check)) return s;
  if (!RE_MULTI_SPACE.replace_all(s, " ", filler_switch == Fillers::Remove ? Utf::Trusted : Utf::Check)) return s;
  keep_only(s, trim_if(s, [](char32_t c) { return c == U',' || utf8::is_white_space(c); }));
  replace_plain(s, " ,", ",");
  keep_only(s, trim_white_space(s));
  return s;
}

std::string tidy_translation(std::string_view text) {
  std::string s(text);
  if (!RE_MULTI_SPACE.replace_all(s, " ", Utf::Check)) return s;
  RE_CJK_SPACE.replace_all(s, "$1$2");
  fold_full_stops(s);
  RE_CONSECUTIVE_CN_COMMAS.replace_all(s, "，");
  RE_CONSECUTIVE_EN_COMMAS.replace_all(s, ",");
  return s;
}

}  // namespace soniox
