/*
 * Builds the event payloads as ordered JSON, where members keep the order of their first
 * assignment, so moving a line here changes what is sent. The transcript payload nests the word
 * payloads through the same overload set.
 */
#include "soniox/transcript_events.hpp"

namespace soniox {

using nlohmann::ordered_json;

ordered_json to_json(const WordTiming& w) {
  ordered_json j;
  j["w"] = w.w;
  j["s"] = w.s;
  j["e"] = w.e;
  return j;
}

ordered_json to_json(const TranscriptEvent& e) {
  ordered_json j;
  j["text"] = e.text;
  j["is_final"] = e.is_final;
  j["speaker_id"] = e.speaker_id ? ordered_json(*e.speaker_id) : ordered_json(nullptr);
  if (e.start_sec) j["start_sec"] = *e.start_sec;
  // Tests presence, not content: a present but empty list is still sent as an empty array.
  if (e.words) {
    ordered_json words = ordered_json::array();
    for (const auto& w : *e.words) words.push_back(to_json(w));
    j["words"] = std::move(words);
  }
  return j;
}

ordered_json to_json(const TranslationEvent& e) {
  ordered_json j;
  j["text"] = e.text;
  j["is_final"] = e.is_final;
  return j;
}

ordered_json to_json(const TranslationSegmentEvent& e) {
  ordered_json j;
  j["text"] = e.text;
  j["segment_index"] = e.segment_index;
  return j;
}

}  // namespace soniox
