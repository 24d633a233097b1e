// Reading an embedded page: the table's lookup with decompression of the application page and of its main
// script, each beside a bare BrotliDecoderDecompress of the same stream into a buffer made once (the goal:
// at most 1.1 times the baseline), and the lookup alone (the goal: no allocation). Counter: allocations
// through operator new per iteration (the decoder's own state comes from malloc in both).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>
#include <vector>

#include "allocation_count.hpp"
#include "config/assets.hpp"

namespace {

const shell::AssetTable& table() { return config::asset_table(); }

// The main script's key, whatever its fingerprint.
std::string main_script() {
  for (auto& e : table().entries)
    if (e.key.starts_with("/assets/index-desktop-") && e.key.ends_with(".js")) return std::string(e.key);
  return "/index.html";
}

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(benchsupport::allocations() - before), benchmark::Counter::kAvgIterations);
}

void lookup_and_decompress(benchmark::State& state, const std::string& key) {
  const auto before = benchsupport::allocations();
  for (auto _ : state) {
    auto bytes = table().get(key);
    benchmark::DoNotOptimize(bytes);
  }
  count_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * table().find(key)->decoded_size);
}

void bare_decompress(benchmark::State& state, const std::string& key) {
  const auto& e = *table().find(key);
  std::vector<std::uint8_t> out(e.decoded_size);
  const auto before = benchsupport::allocations();
  for (auto _ : state) {
    std::size_t size = out.size();
    auto r = BrotliDecoderDecompress(e.size, table().data.data() + e.offset, &size, out.data());
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * e.decoded_size);
}

void lookup_only(benchmark::State& state) {
  std::vector<std::string> keys;
  for (auto& e : table().entries) keys.emplace_back(e.key);
  keys.emplace_back("/no/such/page");
  const auto before = benchsupport::allocations();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table().find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  count_allocations(state, before);
}

BENCHMARK_CAPTURE(bare_decompress, index_html, std::string("/index.html"));
BENCHMARK_CAPTURE(lookup_and_decompress, index_html, std::string("/index.html"));
BENCHMARK_CAPTURE(bare_decompress, main_script, main_script());
BENCHMARK_CAPTURE(lookup_and_decompress, main_script, main_script());
BENCHMARK(lookup_only);

}  // namespace

BENCHMARK_MAIN();
