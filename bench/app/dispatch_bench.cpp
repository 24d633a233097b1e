// The cost of one main-thread command through the whole headless dispatch (read line, parse, run,
// serialise, write) beside a baseline that only reads, parses and serialises the same JSON and writes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/headless/protocol.hpp"
#include "app/run.hpp"
#include "config/context.hpp"
#include "platform/sim/sim_backends.hpp"

namespace {

constexpr const char* kBeta = R"({"id":1,"cmd":"has_beta_features","args":{}})";
constexpr const char* kSmallArgs = R"({"id":2,"cmd":"bench_small_args","args":{"label":"orvane-pip","stealth":true}})";

// Every line goes to /dev/null with a write and a flush, as the stdout sink does.
std::FILE* sink_file() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}
void write_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), sink_file());
  std::fflush(sink_file());
}

// The application's table plus one main-thread command that reads a small argument object.
const app::CommandIndex& index() {
  static const std::vector<shell::CommandRow> rows = [] {
    auto t = app::command_table();
    t.push_back({"bench_small_args",
                 {{"label", shell::ArgType::String}, {"stealth", shell::ArgType::Bool}},
                 shell::MainBody([](const shell::Args& a, const shell::AppHandle&) -> shell::CommandResult {
                   benchmark::DoNotOptimize(a.str("label"));
                   benchmark::DoNotOptimize(a.boolean("stealth"));
                   return shell::null_reply();
                 })});
    return t;
  }();
  static const app::CommandIndex i(rows);
  return i;
}

shell::Shell& started_shell() {
  static auto* s = [] {
    (void)platform::install(platform::sim::backends());
    auto b = app::make_builder();
    b.invoke_handler([](shell::Invocation& inv) { return app::dispatch(index(), inv); });
    auto dir = std::filesystem::temp_directory_path() / "orvane-bench";
    auto* backend = new shell::headless::Backend();
    auto* shell = new shell::Shell(std::move(b), *config::build_context(), *backend, {dir});
    (void)shell->start();
    return shell;
  }();
  return *s;
}

void dispatch(benchmark::State& state, const char* request) {
  app::headless::Session session(started_shell(), write_line);
  std::istringstream in;
  std::string line;
  for (auto _ : state) {
    in.clear();
    in.str(request);
    std::getline(in, line);
    session.handle_line(line);
  }
}

void baseline(benchmark::State& state, const char* request) {
  std::istringstream in;
  std::string line;
  for (auto _ : state) {
    in.clear();
    in.str(request);
    std::getline(in, line);
    auto j = nlohmann::ordered_json::parse(line);
    write_line(j.dump());
  }
}

BENCHMARK_CAPTURE(baseline, has_beta_features, kBeta);
BENCHMARK_CAPTURE(dispatch, has_beta_features, kBeta);
BENCHMARK_CAPTURE(baseline, small_args, kSmallArgs);
BENCHMARK_CAPTURE(dispatch, small_args, kSmallArgs);

}  // namespace

BENCHMARK_MAIN();
