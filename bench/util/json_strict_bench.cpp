// The strict JSON reader beside nlohmann's own parse of the same texts: the texts the program reads on
// its hot paths (a stdio request, a speech-service message, a streamed event, a digest reply) and one
// object of many members, which must cost in proportion to its size.
#include <benchmark/benchmark.h>

#include <string>

#include "util/json_strict.hpp"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string request_line() {
  return R"({"id":12,"cmd":"start_transcription","args":{"apiKey":"eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl",)"
         R"("proxyUrl":"https://api.example.com","source":"microphone","speechLang":"en-US","targetLang":"es",)"
         R"("diarization":true,"glossary":[{"source":"Orvane","target":"Orvane"}],"draftId":"1718000000000"},)"
         R"("window":"main"})";
}

// Ten source tokens and ten translated ones, as the speech service sends them while someone speaks.
std::string speech_message() {
  json tokens = json::array();
  std::uint64_t ms = 1'000;
  for (const char* w : {" I", " think", " we", " should", " go", " now.", " and", " then", " we", " eat"}) {
    tokens.push_back({{"text", w}, {"start_ms", ms}, {"end_ms", ms + 180}, {"confidence", 0.97}, {"is_final", true},
                      {"speaker", "1"}, {"language", "en"}, {"translation_status", "original"}});
    ms += 200;
  }
  for (const char* w : {"我", "觉得", "我们", "应该", "走了。", "然后", "我们", "去", "吃", "饭"})
    tokens.push_back({{"text", w}, {"is_final", false}, {"language", "zh"}, {"translation_status", "translation"}});
  return json{{"tokens", tokens}, {"final_audio_proc_ms", 2000}, {"total_audio_proc_ms", 2400}}.dump();
}

std::string streamed_event() {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The meeting agreed )"
         R"(to move the launch to Thursday."}})";
}

std::string digest_reply() {
  return json{{"id", "msg_01"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-sonnet-4-6"},
              {"content", json::array({{{"type", "text"}, {"text", std::string(2'000, 's')}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 5123}, {"output_tokens", 812}}}}
      .dump();
}

std::string many_members(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

template <class Parse>
void measure(benchmark::State& state, const std::string& text, Parse parse) {
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void strict(benchmark::State& state, std::string text) {
  measure(state, text, [](std::string_view t) { return util::parse_strict(t); });
}
void nlohmann_parse(benchmark::State& state, std::string text) {
  measure(state, text, [](std::string_view t) { return json::parse(t); });
}
void strict_ordered(benchmark::State& state, std::string text) {
  measure(state, text, [](std::string_view t) { return util::parse_strict_ordered(t); });
}
void nlohmann_parse_ordered(benchmark::State& state, std::string text) {
  measure(state, text, [](std::string_view t) { return ojson::parse(t); });
}

BENCHMARK_CAPTURE(strict_ordered, request_line, request_line());
BENCHMARK_CAPTURE(nlohmann_parse_ordered, request_line, request_line());
BENCHMARK_CAPTURE(strict, speech_message, speech_message());
BENCHMARK_CAPTURE(nlohmann_parse, speech_message, speech_message());
BENCHMARK_CAPTURE(strict, streamed_event, streamed_event());
BENCHMARK_CAPTURE(nlohmann_parse, streamed_event, streamed_event());
BENCHMARK_CAPTURE(strict, digest_reply, digest_reply());
BENCHMARK_CAPTURE(nlohmann_parse, digest_reply, digest_reply());
// nlohmann's ordered object looks every key up by a walk through the members, so the baseline for the
// ordered reader of a large object is the plain parse.
BENCHMARK_CAPTURE(strict, members_20000, many_members(20'000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(strict_ordered, members_20000, many_members(20'000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(nlohmann_parse, members_20000, many_members(20'000))->Unit(benchmark::kMillisecond);

}  // namespace
