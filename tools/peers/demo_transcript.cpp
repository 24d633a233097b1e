/*
 * Turns a JSON script of sentences into timed words and plays them back as token messages. The
 * constructor fixes each word's times once; due then only compares them with the audio heard. The
 * object keeps no playback position: the caller holds next, so one transcript can serve several
 * playbacks.
 */
#include "demo_transcript.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace peers {

namespace {

using nlohmann::json;

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Words of a text as tokens: the first as it is, the others after a space, as the service sends them.
std::string spaced(const std::vector<std::string>& words, std::size_t i) { return i == 0 ? words[i] : " " + words[i]; }

}  // namespace

DemoTranscript DemoTranscript::load(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the demo transcript " + file);
  return DemoTranscript(json::parse(in));
}

DemoTranscript::DemoTranscript(const json& script)
    : language_(script.value("language", "en")), translation_language_(script.value("translation_language", "")) {
  for (const auto& sentence : script.at("sentences")) {
    const auto words = words_of(sentence.at("text").get<std::string>());
    const auto start = sentence.at("start_ms").get<std::uint64_t>();
    const auto end = sentence.at("end_ms").get<std::uint64_t>();
    // Both times are unsigned, so end - start below would wrap to a huge value without this check.
    if (end < start) throw std::runtime_error("a demo sentence ends before it starts");
    std::uint64_t letters = 0;
    for (const auto& w : words) letters += w.size();
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool last = i + 1 == words.size();
      // Each word gets a share by its bytes: "Hi there" from 0 to 700 ms has 2 + 5 = 7, so "Hi"
      // takes 0 to 200 and "there" 200 to 700. A sentence without words skips the loop, so letters
      // is never 0 here.
      const std::uint64_t word_start = start + (end - start) * before / letters;
      before += words[i].size();
      const std::uint64_t word_end = start + (end - start) * before / letters;
      words_.push_back({spaced(words, i), sentence.value("speaker", "1"), word_start, word_end, last,
                        last ? sentence.value("translation", "") : ""});
    }
  }
}

std::vector<std::string> DemoTranscript::due(std::uint64_t heard_ms, std::size_t& next) const {
  std::vector<std::string> out;
  const bool translating = !translation_language_.empty();
  // Goes through the words in script order and stops at the first one not yet due, even if a later
  // one is; a call after a long gap can return several messages at once.
  for (; next < words_.size() && heard_ms >= words_[next].end_ms; ++next) {
    const Word& w = words_[next];
    json token{{"text", w.text},         {"is_final", true},       {"start_ms", w.start_ms},
               {"end_ms", w.end_ms},     {"language", language_}, {"speaker", w.speaker}};
    if (translating) token["translation_status"] = "original";
    json tokens = json::array({token});
    if (w.ends_sentence) tokens.push_back({{"text", "<end>"}, {"is_final", true}});
    out.push_back(json{{"tokens", tokens}}.dump());

    const auto pieces = words_of(w.translation);
    // Only a sentence's last word holds a translation, so the others stop here.
    if (!translating || pieces.empty()) continue;
    json translated = json::array();
    for (std::size_t i = 0; i < pieces.size(); ++i)
      translated.push_back({{"text", spaced(pieces, i)},
                            {"is_final", true},
                            {"translation_status", "translation"},
                            {"language", translation_language_},
                            {"speaker", w.speaker}});
    out.push_back(json{{"tokens", translated}}.dump());
  }
  return out;
}

}  // namespace peers
