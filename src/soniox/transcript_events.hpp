#pragma once
// Payloads of the "transcript", "translation" and "translation-segment" events, with their members in
// the order the pages expect.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace soniox {

// One final token of a segment; `s` and `e` are milliseconds on the session timeline.
struct WordTiming {
  std::string w;
  double s = 0;
  double e = 0;
};

struct TranscriptEvent {
  std::string text;
  bool is_final = false;
  std::optional<std::uint32_t> speaker_id;   // null when absent, never omitted
  std::optional<double> start_sec;           // omitted when absent
  std::optional<std::vector<WordTiming>> words;  // omitted when absent
};

struct TranslationEvent {
  std::string text;
  bool is_final = false;
};

struct TranslationSegmentEvent {
  std::string text;
  std::uint64_t segment_index = 0;
};

nlohmann::ordered_json to_json(const WordTiming& w);
nlohmann::ordered_json to_json(const TranscriptEvent& e);
nlohmann::ordered_json to_json(const TranslationEvent& e);
nlohmann::ordered_json to_json(const TranslationSegmentEvent& e);

}  // namespace soniox
