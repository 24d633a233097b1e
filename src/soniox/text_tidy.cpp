/*
 * Cleans text by running regex and plain replacements over a copy, each step relying on what the
 * one before left behind. Both public functions collapse white space early and return the copy as
 * it stands if that pass reports false. Transcript text is then trimmed at its ends, while
 * translation text has its full stops folded and its commas collapsed.
 */
#include "soniox/text_tidy.hpp"

#include "soniox/utf8.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace soniox {

namespace {

using util::LazyRegex;
using util::Utf;

// The word boundaries leave "umbrella" and "her" whole.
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
  // With "好。是。。" the closing run starts at byte 9, so only the mark at byte 3 becomes a comma and
  // the result is "好，是。".
  for (std::size_t pos = s.find(kFullStop); pos < end; pos = s.find(kFullStop, pos + kFullStop.size()))
    s.replace(pos, kFullWidthComma.size(), kFullWidthComma);
  if (end < s.size()) s.replace(end, std::string::npos, kFullStop);
}

// One pass from left to right that does not search inserted text again. `from` must not be empty,
// or `done` would never advance and the loop would not end.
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
    // Steps back over continuation bytes to the lead byte, so a multi-byte character is tested and
    // removed whole.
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
  // The tail goes first, because erasing the front would shift the bytes and make `begin +
  // part.size()` wrong.
  auto begin = static_cast<std::size_t>(part.data() - s.data());
  s.erase(begin + part.size());
  s.erase(0, begin);
}

}  // namespace

std::string clean_fillers(std::string_view text, Fillers filler_switch) {
  std::string s(text);
  if (filler_switch == Fillers::Remove && !RE_FILLER_WORDS.replace_all(s, "", Utf::Check)) return s;
  // The filler pass has already checked the text, so a check is asked for here only when that pass
  // was skipped.
  if (!RE_MULTI_SPACE.replace_all(s, " ", filler_switch == Fillers::Remove ? Utf::Trusted : Utf::Check)) return s;
  keep_only(s, trim_if(s, [](char32_t c) { return c == U',' || util::is_white_space(c); }));
  // Removing a filler can strand a comma: "well um , yes" has become "well , yes" by now and ends
  // as "well, yes".
  replace_plain(s, " ,", ",");
  keep_only(s, util::trim_white_space(s));
  return s;
}

std::string tidy_translation(std::string_view text) {
  std::string s(text);
  if (!RE_MULTI_SPACE.replace_all(s, " ", Utf::Check)) return s;
  RE_CJK_SPACE.replace_all(s, "$1$2");
  fold_full_stops(s);
  // Runs after the folding, which creates such runs itself: "好。。是" becomes "好，，是" and then "好，是".
  RE_CONSECUTIVE_CN_COMMAS.replace_all(s, "，");
  RE_CONSECUTIVE_EN_COMMAS.replace_all(s, ",");
  return s;
}

}  // namespace soniox
