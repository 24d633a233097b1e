/*
 * Drives the transcript state machine with hand-made tokens and fixed time points, then compares
 * the emitted events and the state left behind. Final tokens collect in the open segment,
 * provisional ones appear only in previews, and closing a segment emits its final text and moves
 * segment_index on. Translations take their own path: they are filed under a segment index, which
 * may be that of a segment already closed, and also feed a running preview. The state belongs to
 * one test, but RESET_TRANSLATION is global and has to be put back.
 */
#include "soniox/segments.hpp"

#include <gtest/gtest.h>

#include "shell/application.hpp"
#include "soniox/state.hpp"

namespace {

using soniox::SegmentState;
using soniox::SonioxToken;
using namespace std::chrono_literals;

// Token builders: F final, P provisional, each with optional details.
struct Tok : SonioxToken {
  // The setters return the token itself so that they chain. Copying a Tok into a vector of
  // SonioxToken loses nothing, because Tok adds no data members.
  Tok& spk(std::uint32_t s) { speaker = s; return *this; }
  // Leaving out the end clears end_ms; the emitted word then ends where it starts.
  Tok& at(std::uint64_t start, std::optional<std::uint64_t> end = std::nullopt) {
    start_ms = start;
    end_ms = end;
    return *this;
  }
  Tok& lang(std::string l) { language = std::move(l); return *this; }
  Tok& tr() { translation_status = "translation"; return *this; }
};
Tok F(std::string text) {
  Tok t;
  t.text = std::move(text);
  t.is_final = true;
  return t;
}
// is_final stays at SonioxToken's default, which these tests need to be false.
Tok P(std::string text) {
  Tok t;
  t.text = std::move(text);
  return t;
}

// A fixed instant passed in as "now" lets deadlines be compared exactly, with no waiting.
const auto T0 = soniox::SegmentClock::time_point{} + 1h;

// A session's transcript state with every event it emits recorded as "<event> <payload>".
class Session : public ::testing::Test {
 protected:
  Session() {
    // Events are compared as whole strings, which works because ordered_json dumps its keys in the
    // order they were inserted.
    app_->add_listener([this](std::string_view event, const nlohmann::ordered_json& payload) {
      events_.push_back(std::string(event) + " " + payload.dump());
    });
    // The flag is global and outlives a test. Left set, it would empty the running translation at
    // the next test's first translated message.
    soniox::RESET_TRANSLATION = false;
  }
  ~Session() override { soniox::RESET_TRANSLATION = false; }

  // Handles one message and returns the events it emitted.
  std::vector<std::string> msg(std::vector<SonioxToken> tokens, soniox::SegmentClock::time_point now = T0) {
    events_.clear();
    soniox::handle_tokens(st_, tokens, now, app_->handle());
    // The exchange hands over the events and leaves the list empty, so nothing is counted again by
    // a later call.
    return std::exchange(events_, {});
  }
  // No time is passed: the flush acts at once if a deadline is set, however far off it is.
  std::vector<std::string> silence() {
    soniox::flush_on_silence(st_, app_->handle());
    return std::exchange(events_, {});
  }
  std::vector<std::string> end() {
    soniox::flush_at_end(st_, app_->handle());
    return std::exchange(events_, {});
  }

  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  std::vector<std::string> events_;
  SegmentState st_;
};

using Events = std::vector<std::string>;

TEST_F(Session, SentenceEndEmitsPreviewThenFinalAndStartsNextSegment) {
  // The provisional " I" shows in the preview but not in the final, and the leading space is
  // trimmed from both.
  EXPECT_EQ(msg({F(" How").spk(1), F(" are you?").spk(1), P(" I")}),
            (Events{R"(transcript {"text":"How are you? I","is_final":false,"speaker_id":1})",
                    R"(transcript {"text":"How are you?","is_final":true,"speaker_id":1})"}));
  EXPECT_EQ(st_.segment_index, 1u);
  EXPECT_TRUE(st_.segment_text.empty());
  EXPECT_FALSE(st_.silence_deadline);
  EXPECT_EQ(msg({F(" Fine").spk(1)}), (Events{R"(transcript {"text":"Fine","is_final":false,"speaker_id":1})"}));
  EXPECT_EQ(st_.silence_deadline, T0 + 800ms);
}

TEST(SegmentClosing, RulesOnTheLastCharacterAndLength) {
  // Each of these characters takes three bytes in UTF-8, and the limit counts bytes. With the
  // three-byte comma, 132 characters make 399 bytes and stay open, while 133 make 402 and close.
  auto han = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "中";
    return s;
  };
  struct Case {
    const char* name;
    std::vector<SonioxToken> tokens;
    bool closes;
  } cases[] = {
      {"question mark", {F(" Really?")}, true},
      {"full stop then space", {F(" Done. ")}, true},
      {"ideographic full stop", {F("好。")}, true},
      {"full-width exclamation", {F("好！")}, true},
      {"no mark", {F(" and then")}, false},
      {"mark only in provisional text", {F(" and"), P(" then.")}, false},
      {"comma at 400 bytes", {F(std::string(399, 'a') + ",")}, false},
      {"comma at 401 bytes", {F(std::string(400, 'a') + ",")}, true},
      {"semicolon at 401 bytes after trimming", {F("  " + std::string(400, 'a') + ";  ")}, true},
      {"comma at 401 bytes untrimmed only", {F(" " + std::string(399, 'a') + ",")}, false},
      {"133 Chinese characters and a comma", {F(han(132) + "，")}, false},
      {"134 Chinese characters and a comma", {F(han(133) + "，")}, true},
      {"full-width semicolon", {F(han(133) + "；")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row keeps segment_index at 0 or 1, so it tells directly whether this
    // row closed its segment.
    auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
    SegmentState st;
    soniox::handle_tokens(st, c.tokens, T0, app->handle());
    EXPECT_EQ(st.segment_index, c.closes ? 1u : 0u);
    EXPECT_EQ(st.silence_deadline.has_value(), !c.closes);
  }
}

TEST_F(Session, SpeakerChangeInsideMessageClosesFirstSpeakersSegmentFirst) {
  msg({F(" Hi").spk(1), F(" there").spk(1)});
  // The first speaker's closing text includes " friend" from this same message, and only the new
  // speaker gets a preview.
  EXPECT_EQ(msg({F(" friend").spk(1), F(" Yes").spk(2), P(" sure").spk(2)}),
            (Events{R"(transcript {"text":"Hi there friend","is_final":true,"speaker_id":1})",
                    R"(transcript {"text":"Yes sure","is_final":false,"speaker_id":2})"}));
  EXPECT_EQ(st_.segment_index, 1u);
  EXPECT_EQ(st_.segment_speaker, 2u);
  // Stored text keeps its leading space; trimming happens only for the event.
  EXPECT_EQ(st_.segment_text, " Yes");
}

// Final white space of the old speaker does not hold the segment for that speaker.
TEST(SpeakerChange, WhiteSpaceOnlySegmentTakesTheNewSpeaker) {
  struct Case {
    const char* name;
    std::vector<std::vector<SonioxToken>> messages;
  } cases[] = {
      {"across messages", {{F(" ").spk(1)}, {F(" Yes.").spk(2)}}},
      {"inside one message", {{F(" ").spk(1), F(" Yes.").spk(2)}}},
      {"ideographic space after a closed segment",
       {{F(" Hi.").spk(1)}, {F("\u3000").spk(1)}, {F(" Yes").spk(2)}, {F(".").spk(2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
    std::vector<std::string> finals;
    app->add_listener([&](std::string_view event, const nlohmann::ordered_json& payload) {
      // The event name is tested first because translation-segment payloads have no is_final, and
      // a const JSON object must not be indexed by a key it lacks.
      if (event == "transcript" && payload["is_final"]) finals.push_back(payload.dump());
    });
    SegmentState st;
    for (const auto& m : c.messages) soniox::handle_tokens(st, m, T0, app->handle());
    ASSERT_FALSE(finals.empty());
    EXPECT_EQ(finals.back(), R"({"text":"Yes.","is_final":true,"speaker_id":2})");
    EXPECT_EQ(st.segment_speaker, 2u);
  }
}

TEST_F(Session, EventsOfOneMessageComeInOrder) {
  st_.translation_target = "zh";
  msg({F(" Well").spk(1)});
  // Translation events come first and name segment 0, before that segment is closed by the change
  // of speaker. In the running preview the full stop before more text becomes a comma, while the
  // segment's own translation keeps it.
  EXPECT_EQ(msg({F("好的。").tr(), P("谢谢").tr(), F(" Sure").spk(2), F(" thing.").spk(2)}),
            (Events{R"(translation-segment {"text":"好的。","segment_index":0})",
                    R"(translation {"text":"好的，谢谢","is_final":false})",
                    R"(transcript {"text":"Well","is_final":true,"speaker_id":1})",
                    R"(transcript {"text":"Sure thing.","is_final":false,"speaker_id":2})",
                    R"(transcript {"text":"Sure thing.","is_final":true,"speaker_id":2})"}));
  // Two closings in one message: the speaker change ends segment 0, the full stop ends segment 1.
  EXPECT_EQ(st_.segment_index, 2u);
}

TEST_F(Session, WordTimingsOnTheSessionTimeline) {
  st_.time_offset_ms = 20'000;
  msg({F(" One").at(1'500, 1'800), F(" two").at(2'000), F(" three")});
  // Times are shifted by the session offset: 20,000 + 1,500 = 21,500 ms, given as 21.5 in
  // start_sec but in milliseconds in the word list. " three" and "!" carry no time, so they add
  // text but no word entries.
  EXPECT_EQ(msg({F("!")}),
            (Events{R"(transcript {"text":"One two three!","is_final":false,"speaker_id":null})",
                    R"(transcript {"text":"One two three!","is_final":true,"speaker_id":null,"start_sec":21.5,)"
                    R"("words":[{"w":" One","s":21500.0,"e":21800.0},{"w":" two","s":22000.0,"e":22000.0}]})"}));
  EXPECT_TRUE(st_.pending_words.empty());
  // Word timings must not leak into the next segment; with none of its own, it has neither
  // start_sec nor words.
  EXPECT_EQ(msg({F(" Untimed.")}).back(), R"(transcript {"text":"Untimed.","is_final":true,"speaker_id":null})");
}

TEST_F(Session, SilenceClosesSegmentOnlyWhileDeadlineIsSet) {
  msg({F(" Hello").spk(3)}, T0);
  EXPECT_EQ(st_.silence_deadline, T0 + 800ms);
  // Provisional speech also pushes the deadline back, to 500 + 800 = 1,300 ms after T0. A message
  // holding only translation, as below, leaves it alone.
  msg({P(" wor").spk(3)}, T0 + 500ms);
  EXPECT_EQ(st_.silence_deadline, T0 + 1300ms);
  st_.translation_target = "fr";
  EXPECT_EQ(msg({F("Bonjour").tr()}, T0 + 700ms).size(), 2u);  // no interim transcript
  EXPECT_EQ(st_.silence_deadline, T0 + 1300ms);

  // The provisional " wor" was never made final, so it is absent here.
  EXPECT_EQ(silence(), (Events{R"(transcript {"text":"Hello","is_final":true,"speaker_id":3})"}));
  EXPECT_FALSE(st_.silence_deadline);
  EXPECT_EQ(st_.segment_index, 1u);
  EXPECT_TRUE(silence().empty());
}

TEST_F(Session, SilenceWithOnlyFillersEmitsNothingAndKeepsText) {
  st_.filler_switch = soniox::Fillers::Remove;
  msg({F(" um")});
  // With the filler removed nothing is left to emit, so the segment stays open and later speech
  // can still join it.
  EXPECT_TRUE(silence().empty());
  EXPECT_EQ(st_.segment_text, " um");
  EXPECT_EQ(st_.segment_index, 0u);
}

TEST_F(Session, LateTranslationGoesToClosedSegmentUntilEndMarker) {
  msg({F(" Hello.")});
  EXPECT_EQ(msg({F("你好").tr()}), (Events{R"(translation-segment {"text":"你好","segment_index":0})",
                                          R"(translation {"text":"你好","is_final":false})"}));
  msg({F(" Next")});  // closes nothing, but carries no end marker
  // The text is added to what segment 0 already has, and the event carries the whole of it.
  EXPECT_EQ(msg({F("。").tr()}).front(), R"(translation-segment {"text":"你好。","segment_index":0})");
  // An end marker in a message that closes nothing ends the wait, so later translation belongs to
  // the open segment.
  msg({F("<end>")});
  EXPECT_FALSE(st_.segment_closed_pending);
  EXPECT_EQ(msg({F(" 下一个").tr()}).front(), R"(translation-segment {"text":"下一个","segment_index":1})");
  EXPECT_EQ(st_.segment_translations, (std::vector<std::string>{"你好。", " 下一个"}));
}

TEST_F(Session, EndMarkerInClosingMessageKeepsTranslationOnClosedSegment) {
  msg({F(" Hello.")});
  msg({F(" Bye."), F("<fin>")});
  // A marker arriving together with the closing text must not end the wait, or the translation of
  // " Bye." would be filed under segment 2 instead of 1.
  EXPECT_TRUE(st_.segment_closed_pending);
  EXPECT_EQ(msg({F("再见").tr()}).front(), R"(translation-segment {"text":"再见","segment_index":1})");
}

// Only the part before the hyphen counts, in either case, so "zh-CN" matches "zh-TW". An end
// marker tagged as translation does not count as a real one and leaves the fallback on.
TEST(TranslationFallback, SpeechInTargetLanguageServesAsTranslation) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::vector<SonioxToken> tokens;
    bool translated;
  } cases[] = {
      {"same code", "zh", {F("你好").lang("zh")}, true},
      {"upper case with region", "zh", {F("你好").lang("ZH-Hans")}, true},
      {"target with region", "zh-CN", {F("你好").lang("zh-TW")}, true},
      {"only end markers translated", "zh", {F("<end>").tr(), F("你好").lang("zh")}, true},
      {"other language", "zh", {F("hello").lang("en")}, false},
      {"no language", "zh", {F("你好")}, false},
      {"no target", std::nullopt, {F("你好").lang("zh")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
    std::vector<std::string> seen;
    app->add_listener([&](std::string_view event, const nlohmann::ordered_json&) { seen.emplace_back(event); });
    SegmentState st;
    st.translation_target = c.target;
    soniox::handle_tokens(st, c.tokens, T0, app->handle());
    auto expected = c.translated ? Events{"translation-segment", "translation", "transcript"} : Events{"transcript"};
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(Session, RealTranslationTokensDisableFallback) {
  st_.translation_target = "en";
  // The spoken " hello" is in the target language, yet stays out of the translation because the
  // message brings a real one.
  EXPECT_EQ(msg({F("Hi").tr(), F(" hello").lang("en")}),
            (Events{R"(translation-segment {"text":"Hi","segment_index":0})",
                    R"(translation {"text":"Hi","is_final":false})",
                    R"(transcript {"text":"hello","is_final":false,"speaker_id":null})"}));
}

TEST_F(Session, ResetFlagWaitsForNextTranslatedMessage) {
  msg({F("第一。").tr()});
  soniox::RESET_TRANSLATION = true;
  // A message without translation neither clears the running text nor uses up the flag, so the old
  // translation stays until there is something to replace it.
  msg({F(" spoken")});
  EXPECT_EQ(st_.translation_accumulator, "第一。");
  EXPECT_TRUE(soniox::RESET_TRANSLATION);
  EXPECT_EQ(msg({F("第二").tr()}).back(), R"(translation {"text":"第二","is_final":false})");
  EXPECT_FALSE(soniox::RESET_TRANSLATION);
  // Only the running preview starts afresh; the segment keeps all its translation.
  EXPECT_EQ(st_.segment_translations.front(), "第一。第二");
}

TEST_F(Session, LanguageSwitchResetsTranslationButKeepsSegments) {
  msg({F(" One.")});
  msg({F("一。").tr()});
  // Segment 0 is closed and still waiting for translation, while segment 1 is open; the reset has
  // to end that wait without touching the open text.
  msg({F(" Two")});
  soniox::RESET_TRANSLATION = true;
  soniox::reset_translation_state(st_);
  EXPECT_TRUE(st_.translation_accumulator.empty());
  EXPECT_EQ(st_.segment_translations, std::vector<std::string>{""});
  EXPECT_FALSE(st_.segment_closed_pending);
  EXPECT_FALSE(soniox::RESET_TRANSLATION);
  EXPECT_EQ(st_.segment_index, 1u);
  EXPECT_EQ(st_.segment_text, " Two");
  // Had the wait survived the reset, this would have gone to segment 0.
  EXPECT_EQ(msg({F("二").tr()}).front(), R"(translation-segment {"text":"二","segment_index":1})");
}

// Up to 50,000 bytes are kept whole; beyond that only the last 25,000 remain, or slightly fewer so
// as not to split a character.
TEST(TranslationTrim, KeepsLastBytesOnACharacterBoundary) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string before;
    std::string final_text;
    std::size_t after;
  } cases[] = {
      {"at the limit", std::string(49'999, 'a'), "b", 50'000},
      {"past the limit", std::string(50'000, 'a'), "b", 25'000},
      // 50,001 bytes of three-byte characters: the cut at 25,001 moves on to 25,002.
      {"cut inside a character", repeat("中", 16'666), "中", 24'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
    SegmentState st;
    st.translation_accumulator = c.before;
    soniox::handle_tokens(st, std::vector<SonioxToken>{F(c.final_text).tr()}, T0, app->handle());
    EXPECT_EQ(st.translation_accumulator.size(), c.after);
    EXPECT_TRUE((c.before + c.final_text).ends_with(st.translation_accumulator));
    // UTF-8 continuation bytes have the form 10xxxxxx, so this shows that the kept text does not
    // begin in the middle of a character.
    EXPECT_NE(static_cast<unsigned char>(st.translation_accumulator.front()) & 0xC0, 0x80);
  }
}

TEST_F(Session, FillerSwitchAppliesToPreviewAndFinal) {
  st_.filler_switch = soniox::Fillers::Remove;
  // The comma attached to " Um," goes with the filler, so the text does not start with stray
  // punctuation.
  EXPECT_EQ(msg({F(" Um,"), F(" so"), F(" uh"), F(" yes.")}),
            (Events{R"(transcript {"text":"so yes.","is_final":false,"speaker_id":null})",
                    R"(transcript {"text":"so yes.","is_final":true,"speaker_id":null})"}));
}

TEST_F(Session, EndOfSessionEmitsOpenSegmentWithLatestSpeaker) {
  msg({F(" Hello").spk(1).at(100)});
  st_.last_speaker = 2;
  // The final flush takes last_speaker, 2, over the speaker 1 the segment was opened with.
  EXPECT_EQ(end(), (Events{R"(transcript {"text":"Hello","is_final":true,"speaker_id":2,"start_sec":0.1,)"
                           R"("words":[{"w":" Hello","s":100.0,"e":100.0}]})"}));
  // Unlike the other closings, this one does not move on to a new segment or wait for late
  // translation.
  EXPECT_EQ(st_.segment_index, 0u);
  EXPECT_FALSE(st_.segment_closed_pending);
}

}  // namespace
