/*
 * Each message's tokens are split into translated and spoken ones; translation is handled first,
 * then speech, which may close the open segment. Final text accumulates in the state, while
 * provisional text is added just long enough to build a preview and then cut off again. A segment
 * closes on a change of speaker, a sentence end, a clause mark in long text, or silence. The
 * segment index and `segment_closed_pending` together decide which segment a final translation is
 * filed under, so they must change in step with the final transcript events.
 */
#include "soniox/segments.hpp"

#include <algorithm>
#include <atomic>

#include "soniox/state.hpp"
#include "soniox/utf8.hpp"
#include "util/utf8.hpp"

namespace soniox {

namespace {

using TokenRefs = std::vector<const SonioxToken*>;

// End markers only tell that the service closed an utterance; they are never text.
bool is_end_marker(const SonioxToken& t) { return t.text == "<end>" || t.text == "<fin>"; }

bool is_translated(const SonioxToken& t) { return t.translation_status == "translation"; }

// "zh-CN" and "ZH" are the same language for the fallback.
bool same_language(std::string_view a, std::string_view b) {
  // Without a hyphen, `find` returns npos and `substr` keeps the whole code.
  a = a.substr(0, a.find('-'));
  b = b.substr(0, b.find('-'));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'?' || c == U'!' || c == U'。' || c == U'？' || c == U'！';
}

bool is_clause_mark(char32_t c) { return c == U',' || c == U';' || c == U'，' || c == U'；'; }

// Counted in UTF-8 bytes, not characters: text in three-byte characters passes this after about
// 134 of them.
constexpr std::size_t kLongClauseBytes = 400;

// A failed emission is dropped; the state moves on as if the event had gone out.
void emit(const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  (void)app.emit(event, payload);
}

struct TakenWords {
  std::optional<std::vector<WordTiming>> words;
  std::optional<double> start_sec;
};

// Empties the word list and gives the first word's start in seconds, so 1500 ms becomes 1.5. With
// no words, both members stay absent.
TakenWords take_pending_words(SegmentState& s) {
  if (s.pending_words.empty()) return {};
  TakenWords out;
  out.start_sec = s.pending_words.front().s / 1000.0;
  out.words = std::move(s.pending_words);
  s.pending_words.clear();
  return out;
}

// Closes the open segment; returns whether a final "transcript" went out.
bool finalize_segment(SegmentState& s, const shell::AppHandle& app) {
  // The words are taken even when tidying leaves no text, so the timings of dropped fillers don't
  // leak into the next segment. In that case `segment_text` is left as it was, and the caller
  // decides whether to clear it.
  std::string tidied = clean_fillers(util::trim_white_space(s.segment_text), s.filler_switch);
  TakenWords taken = take_pending_words(s);
  if (tidied.empty()) return false;
  emit(app, "transcript",
       to_json(TranscriptEvent{std::move(tidied), true, s.segment_speaker, taken.start_sec, std::move(taken.words)}));
  // Translation that arrives from now on belongs to the segment just sent, which is `segment_index
  // - 1` after the increment below.
  s.segment_closed_pending = true;
  ++s.segment_index;
  s.segment_text.clear();
  return true;
}

// Keeps the last bytes of the running translation, never splitting a character.
void trim_translation(std::string& acc) {
  if (acc.size() <= kTranslationLimitBytes) return;
  // At 50,001 bytes the cut starts at 25,001. Moving it forward past continuation bytes can keep
  // slightly less than the target, but starts on a whole character.
  std::size_t cut = acc.size() - kTranslationKeepBytes;
  while (cut < acc.size() && utf8::is_continuation(acc[cut])) ++cut;
  acc.erase(0, cut);
}

void handle_translation(SegmentState& s, const TokenRefs& translated, const shell::AppHandle& app) {
  // The exchange reads and clears the request in one step, so a request made at the same moment is
  // either honoured now or left for the next call.
  if (RESET_TRANSLATION.exchange(false, std::memory_order_acq_rel)) s.translation_accumulator.clear();

  bool any_text = false;
  bool any_final = false;
  for (const SonioxToken* t : translated) {
    if (is_end_marker(*t)) continue;
    any_text = true;
    any_final = any_final || t->is_final;
  }
  // A list holding only end markers changes no text and sends no event.
  if (!any_text) return;

  if (any_final) {
    std::string final_text;
    for (const SonioxToken* t : translated)
      if (t->is_final && !is_end_marker(*t)) final_text += t->text;
    s.translation_accumulator += final_text;
    // Translation of a sentence may arrive after its spoken text closed the segment.
    std::uint64_t target =
        s.segment_closed_pending && s.segment_index > 0 ? s.segment_index - 1 : s.segment_index;
    // With `segment_index` 3 and a close pending, the target is 2. Segments skipped on the way get
    // empty entries.
    if (s.segment_translations.size() <= target) s.segment_translations.resize(target + 1);
    std::string& entry = s.segment_translations[target];
    entry += final_text;
    // The event carries the segment's whole translation so far, not just the new piece. Only the
    // sent copy is trimmed; the entry keeps its outer spaces so that the next piece joins
    // correctly.
    emit(app, "translation-segment", to_json(TranslationSegmentEvent{std::string(util::trim_white_space(entry)), target}));
    trim_translation(s.translation_accumulator);
  }

  // The provisional text rides on the end of the accumulator only for the preview, which spares a copy
  // of the whole running translation on every message.
  const std::size_t kept = s.translation_accumulator.size();
  for (const SonioxToken* t : translated)
    if (!t->is_final && !is_end_marker(*t)) s.translation_accumulator += t->text;
  std::string preview = tidy_translation(util::trim_white_space(s.translation_accumulator));
  s.translation_accumulator.resize(kept);
  if (!preview.empty()) emit(app, "translation", to_json(TranslationEvent{std::move(preview), false}));
}

void handle_source(SegmentState& s, const TokenRefs& source, bool has_end_marker, SegmentClock::time_point now,
                   const shell::AppHandle& app) {
  std::string final_text;
  std::string provisional;
  for (const SonioxToken* t : source) {
    if (is_end_marker(*t)) continue;
    // Final text gathered earlier in this message belongs to the old speaker, so it joins the
    // segment before the close. With " Hi" from speaker 1 and " Yes" from speaker 2, " Hi" is
    // closed under speaker 1 first.
    if (t->speaker && s.segment_speaker && *t->speaker != *s.segment_speaker) {
      s.segment_text += final_text;
      final_text.clear();
      if (util::trim_white_space(s.segment_text).empty()) {
        // Left as it is, white space alone would keep the old speaker on the new speaker's words.
        s.segment_text.clear();
      } else {
        s.silence_deadline.reset();
        // False means that tidying left nothing; the text is cleared so it isn't credited to the
        // new speaker.
        if (!finalize_segment(s, app)) s.segment_text.clear();
      }
    }
    if (t->speaker) {
      s.last_speaker = t->speaker;
      // The segment takes this speaker while it has none or holds no final text yet. Tokens
      // without a speaker leave both fields unchanged.
      if (!s.segment_speaker || s.segment_text.empty()) s.segment_speaker = t->speaker;
    }
    if (t->is_final) {
      final_text += t->text;
      // A token without a start time adds text but no word timing; one without an end time gets a
      // zero-length word. With an offset of 60,000 ms, a start of 1,200 is stored as 61,200.
      if (t->start_ms) {
        double start = s.time_offset_ms + static_cast<double>(*t->start_ms);
        double end = s.time_offset_ms + static_cast<double>(t->end_ms.value_or(*t->start_ms));
        s.pending_words.push_back(WordTiming{t->text, start, end});
      }
    } else {
      provisional += t->text;
    }
  }
  s.segment_text += final_text;

  const std::size_t kept = s.segment_text.size();
  s.segment_text += provisional;
  std::string preview = clean_fillers(util::trim_white_space(s.segment_text), s.filler_switch);
  // Provisional text must not stay in the segment, since later messages would add their own
  // version after it.
  s.segment_text.resize(kept);
  if (!preview.empty())
    emit(app, "transcript", to_json(TranscriptEvent{std::move(preview), false, s.last_speaker, {}, {}}));

  if (!final_text.empty()) {
    std::string_view trimmed = util::trim_white_space(s.segment_text);
    // The space stands in for empty text and matches neither test below.
    char32_t last = trimmed.empty() ? U' ' : utf8::last_char(trimmed);
    if (is_sentence_end(last) || (trimmed.size() > kLongClauseBytes && is_clause_mark(last))) {
      s.silence_deadline.reset();
      if (!finalize_segment(s, app)) s.segment_text.clear();
      // The next segment starts with the latest speaker. Returning here also leaves
      // `segment_closed_pending` set when the end marker came in this same message, so translation
      // that follows still goes to the segment just closed.
      s.segment_speaker = s.last_speaker;
      return;
    }
  }
  // Every message with spoken tokens moves the deadline on while final text is open, even if it
  // brought only provisional text.
  if (!util::trim_white_space(s.segment_text).empty()) s.silence_deadline = now + s.silence_flush_delay;
  // An end marker in a message that did not close the segment on punctuation ends the wait for
  // late translation; later translation goes to the open segment.
  if (has_end_marker) s.segment_closed_pending = false;
}

}  // namespace

// The two lists hold pointers into `tokens`, so they are valid only during this call.
void handle_tokens(SegmentState& state, std::span<const SonioxToken> tokens, SegmentClock::time_point now,
                   const shell::AppHandle& app) {
  TokenRefs translated;
  TokenRefs source;
  bool has_end_marker = false;
  for (const SonioxToken& t : tokens) {
    has_end_marker = has_end_marker || is_end_marker(t);
    (is_translated(t) ? translated : source).push_back(&t);
  }

  // Speech already in the target language serves as its own translation.
  bool no_translation = std::all_of(translated.begin(), translated.end(), [](auto* t) { return is_end_marker(*t); });
  // The matching tokens are added to the translated list but also stay in the source list, so they
  // produce both transcript and translation events.
  if (no_translation && state.translation_target) {
    for (const SonioxToken* t : source)
      if (!is_end_marker(*t) && t->language && same_language(*t->language, *state.translation_target))
        translated.push_back(t);
  }

  // Translation goes first so that a sentence end in the same message doesn't advance the segment
  // index before its translation is filed.
  if (!translated.empty()) handle_translation(state, translated, app);
  if (!source.empty()) handle_source(state, source, has_end_marker, now, app);
}

void flush_on_silence(SegmentState& state, const shell::AppHandle& app) {
  if (!state.silence_deadline) return;
  // Cleared before closing, so one deadline closes at most one segment, even when tidying leaves
  // nothing to send.
  state.silence_deadline.reset();
  if (finalize_segment(state, app)) state.segment_speaker = state.last_speaker;
}

// Neither the text nor the index is moved on here, so this has to be the last call on the state; a
// second one would send the same text again.
void flush_at_end(SegmentState& state, const shell::AppHandle& app) {
  std::string tidied = clean_fillers(util::trim_white_space(state.segment_text), state.filler_switch);
  TakenWords taken = take_pending_words(state);
  if (tidied.empty()) return;
  emit(app, "transcript",
       to_json(TranscriptEvent{std::move(tidied), true, state.last_speaker, taken.start_sec, std::move(taken.words)}));
}

void reset_translation_state(SegmentState& state) {
  state.translation_accumulator.clear();
  // Entries for earlier segments become empty, but the index carries on; `handle_translation`
  // grows the list again when it needs a higher entry.
  state.segment_translations.assign(1, std::string{});
  state.segment_closed_pending = false;
  // Drops a reset request still waiting, which would otherwise clear translation gathered after
  // this point.
  RESET_TRANSLATION.store(false, std::memory_order_release);
}

}  // namespace soniox
