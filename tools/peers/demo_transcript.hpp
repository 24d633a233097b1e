#pragma once
// The transcript the speech service plays back in its demo mode, paced by the audio it hears.
//
// Each sentence has its speaker, its place in the recording (`start_ms`, `end_ms`), its text and its
// translation. Its words share the sentence's time by their length. A word goes out as a final token once
// the audio heard reaches its end; a sentence's last word carries the "<end>" marker, and the sentence's
// translation follows in a message of its own, as a real service sends it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peers {

class DemoTranscript {
 public:
  // Reads the transcript; throws std::runtime_error or a JSON error when it is unreadable.
  static DemoTranscript load(const std::string& file);
  explicit DemoTranscript(const nlohmann::json& script);

  // The messages due once `heard_ms` of audio has arrived, from word `next` on; moves `next` past them.
  std::vector<std::string> due(std::uint64_t heard_ms, std::size_t& next) const;

 private:
  struct Word {
    std::string text;  // with the leading space of a word inside a sentence
    std::string speaker;
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    bool ends_sentence;
    std::string translation;  // the sentence's, on its last word
  };

  std::string language_;
  std::string translation_language_;
  std::vector<Word> words_;
};

}  // namespace peers
