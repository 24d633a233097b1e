// Cost of handling one typical service message: 10 source tokens (6 final, closing a sentence) and 10
// translated tokens (5 final), with the events going to one listener. The reading of the same message
// from its JSON text is measured beside it as a baseline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/application.hpp"
#include "soniox/segments.hpp"
#include "soniox/state.hpp"

namespace {

std::string typical_message() {
  nlohmann::json tokens = nlohmann::json::array();
  std::uint64_t ms = 1'000;
  auto add = [&](const char* text, bool final, bool translated) {
    nlohmann::json t{{"text", text}, {"is_final", final}};
    if (translated) {
      t["translation_status"] = "translation";
      t["language"] = "zh";
    } else {
      t["start_ms"] = ms;
      t["end_ms"] = ms + 180;
      t["language"] = "en";
      t["speaker"] = 1;
      t["translation_status"] = "original";
      ms += 200;
    }
    tokens.push_back(std::move(t));
  };
  for (const char* w : {" I", " think", " we", " should", " go", " now."}) add(w, true, false);
  for (const char* w : {" and", " then", " we", " eat"}) add(w, false, false);
  for (const char* w : {"我", "觉得", "我们", "应该", "走了。"}) add(w, true, true);
  for (const char* w : {"然后", "我们", "去", "吃", "饭"}) add(w, false, true);
  return nlohmann::json{{"tokens", tokens}}.dump();
}

void BM_ReadSonioxResponse(benchmark::State& state) {
  const std::string text = typical_message();
  for (auto _ : state) benchmark::DoNotOptimize(soniox::read_soniox_response(text));
}
BENCHMARK(BM_ReadSonioxResponse);

// The argument bounds the running translation: the pages' "new paragraph" reset is requested whenever
// it reaches that many bytes. 50,000 never resets, so the translation swings between 25 and 50 kB.
void BM_HandleTokens(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  const std::vector<soniox::SonioxToken> tokens = *soniox::read_soniox_response(typical_message())->tokens;
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  app->add_listener([](std::string_view, const nlohmann::ordered_json&) {});
  soniox::SegmentState st;
  st.filler_switch = soniox::Fillers::Remove;
  st.translation_target = "zh";
  const auto now = soniox::SegmentClock::now();
  for (auto _ : state) {
    if (st.translation_accumulator.size() >= cap) soniox::RESET_TRANSLATION.store(true);
    soniox::handle_tokens(st, tokens, now, app->handle());
    if (st.segment_translations.size() > 4096) {
      // Keeps the per-segment list from growing through millions of iterations.
      state.PauseTiming();
      st.segment_translations.assign(1, std::string{});
      st.segment_index = 0;
      state.ResumeTiming();
    }
  }
  state.counters["translation_bytes"] = static_cast<double>(st.translation_accumulator.size());
}
BENCHMARK(BM_HandleTokens)->Arg(1'000)->Arg(10'000)->Arg(50'000);

}  // namespace

BENCHMARK_MAIN();
