// Reading a streamed model reply: a recorded-style stream of about 1 MB (text deltas of a few words,
// pings and the framing events around them), cut into frames of 16 to 512 bytes as network reads
// deliver them. The reader alone and the reader with every event emitted to one listener, as
// `consume_sse_stream` does, beside a baseline that only splits the same frames at blank lines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "llm/events.hpp"
#include "llm/sse.hpp"
#include "shell/application.hpp"

namespace {

std::string event(std::string_view name, const nlohmann::json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

std::string recorded_stream() {
  static const char* words[] = {" the",       " model",     " answers",   " with",      " short",   " pieces,",
                                " sometimes", " ünïcödé",   " 中文",      " and",       " numbers", " 42.",
                                "\n\n",       " Retrieval", "-augmented", " generation"};
  std::string s =
      event("message_start", {{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}}}});
  s += event("content_block_start",
             {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  std::mt19937 rng(7);
  for (std::size_t i = 0; s.size() < (1u << 20); ++i) {
    std::string text = words[rng() % std::size(words)];
    if (rng() % 2) text += words[rng() % std::size(words)];
    s += event("content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    if (i % 50 == 49) s += event("ping", {{"type", "ping"}});
  }
  s += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  s += event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
  s += event("message_stop", {{"type", "message_stop"}});
  return s;
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> cut = [] {
    const std::string body = recorded_stream();
    std::vector<std::string> out;
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> size(16, 512);
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min(size(rng), body.size() - at);
      out.push_back(body.substr(at, n));
      at += n;
    }
    return out;
  }();
  return cut;
}

void set_bytes(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& f : frames()) bytes += f.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Baseline: the framing alone, pending text kept across frames and cut at each blank line.
void BM_SplitAtBlankLines(benchmark::State& state) {
  frames();  // made before the timing starts
  for (auto _ : state) {
    std::string pending;
    std::size_t events = 0;
    for (const auto& f : frames()) {
      pending += f;
      std::size_t begin = 0;
      for (std::size_t blank; (blank = pending.find("\n\n", begin)) != std::string::npos; begin = blank + 2) {
        benchmark::DoNotOptimize(std::string_view(pending).substr(begin, blank - begin));
        ++events;
      }
      pending.erase(0, begin);
    }
    benchmark::DoNotOptimize(events);
  }
  set_bytes(state);
}
BENCHMARK(BM_SplitAtBlankLines);

// One pass over the frames, each batch of events handed to `take`.
template <class Take>
void read_stream(std::vector<llm::StreamEvent>& out, Take take) {
  llm::SseReader reader;
  for (const auto& f : frames()) {
    out.clear();
    reader.feed(f, out);
    take(out);
  }
  out.clear();
  reader.end_of_body(out);
  take(out);
}

void BM_SseReader(benchmark::State& state) {
  std::vector<llm::StreamEvent> out;
  frames();
  for (auto _ : state) read_stream(out, [](const auto& events) { benchmark::DoNotOptimize(events.data()); });
  set_bytes(state);
}
BENCHMARK(BM_SseReader);

void BM_ConsumeSseStream(benchmark::State& state) {
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  app->add_listener(
      [](std::string_view, const nlohmann::ordered_json& payload) { benchmark::DoNotOptimize(&payload); });
  const auto handle = app->handle();
  std::vector<llm::StreamEvent> out;
  frames();
  for (auto _ : state)
    read_stream(out, [&](const auto& events) {
      for (const auto& e : events) llm::emit(handle, e);
    });
  set_bytes(state);
}
BENCHMARK(BM_ConsumeSseStream);

}  // namespace
