// The application in GTK windows: start-up to the application page's first answered `invoke`, and the
// round trip of `invoke('has_beta_features')` from a page beside an empty `evaluate_javascript` round trip
// in the same web view (the least a round trip between the page and native code costs), and the floors
// under the bridge's round trip: its hops with nothing of the application's in them.
#include <benchmark/benchmark.h>
#include <webkit2/webkit2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_app.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/page_message.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStartups = 5;
constexpr int kCallsPerBatch = 50;
// Round trips between processes vary with the machine's load: the report takes the median.
constexpr int kRepetitions = 5;
// A fixed count: the figure is per call, so the library's own choice would run for minutes.
constexpr int kBatches = 100;
constexpr std::string_view kStartupOnce = "--startup-once";

// In the child: starts the application as `orvane` does and says so on standard output once the
// application page has shown the answer of its own first `invoke` (the connectivity probe).
int startup_once() {
  if (desktop::open_display() != desktop::Display::Usable) return 1;
  if (!desktop::start_app().ok()) return 1;
  const bool answered = desktop::pump_until(
      [] {
        auto r = desktop::evaluate("main", "document.getElementById('online')?.textContent");
        return r.ok() && (*r == "\"online\"" || *r == "\"offline\"");
      },
      60s);
  desktop::remove_data_dir();
  if (!answered) return 1;
  std::printf("answered\n");
  // The caller leaves with _Exit, which flushes nothing.
  std::fflush(stdout);
  return 0;
}

// Runs this program again with `--startup-once`: the seconds from starting the process until it says the
// page has its answer; nullopt when it failed.
std::optional<double> startup_in_child() {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char self[] = "/proc/self/exe";
  std::string flag(kStartupOnce);
  char* argv[] = {self, flag.data(), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  const bool spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // The child gives up on its own after a bounded wait, which ends the output.
  std::string text;
  char c = 0;
  while (spawned && text.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) text.push_back(c);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(out[0]);
  int status = 0;
  if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      text != "answered\n")
    return std::nullopt;
  return seconds;
}

void BM_Startup(benchmark::State& state) {
  for (auto _ : state) {
    // GTK and the application start once per process: each start-up is a process of its own.
    auto seconds = startup_in_child();
    if (!seconds) {
      state.SkipWithError("a start-up did not reach the page's first answer");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}
BENCHMARK(BM_Startup)->Iterations(kStartups)->UseManualTime()->Unit(benchmark::kMillisecond);

// Time spent in native code on the pages' messages: reading, the command and handing the answer over.
double g_native_seconds = 0;
std::uint64_t g_native_messages = 0;

// Awaits `expression` kCallsPerBatch times in the page (in the script world `world`, the page's own when null),
// timed inside the page, per call.
void page_loop(benchmark::State& state, std::string_view expression, const char* world = nullptr) {
  const std::string body = "const t = performance.now();"
                           "for (let i = 0; i < " + std::to_string(kCallsPerBatch) + "; i++)"
                           "  await " + std::string(expression) + ";"
                           "return (performance.now() - t) / " + std::to_string(kCallsPerBatch) + ";";
  for (auto _ : state) {
    auto ms = desktop::call_in_page("main", body, 20s, world);
    if (!ms) {
      state.SkipWithError(ms.error().c_str());
      return;
    }
    state.SetIterationTime(std::stod(*ms) / 1000.0);
  }
}

// Per call: the message to native code, the command, and the reply that settles it.
void BM_BridgeInvoke(benchmark::State& state) {
  page_loop(state, "window.__ORVANE__.invoke('has_beta_features')");
  state.counters["native_us"] = g_native_messages ? g_native_seconds / static_cast<double>(g_native_messages) * 1e6 : 0;
  g_native_seconds = 0;
  g_native_messages = 0;
}
BENCHMARK(BM_BridgeInvoke)->Iterations(kBatches)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floors under the bridge's round trip, with nothing of the application's in them: handlers of the
// benchmark's own that native code answers at once with the answer `has_beta_features` gets.

// The shell's own script world, as the backend names it.
constexpr const char* kShellWorld = "orvane";
constexpr const char* kFloorAnswer = R"({"value":true})";

gboolean answer_at_once(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), kFloorAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// `floor_shell` in the shell's world and `floor_page` in the page's, on the main window's view, and a relay
// of the benchmark's own in the shell's world: a "floor:call" event on the window is posted to `floor_shell`
// and its answer comes back as "floor:answer", as the shell's relay carries the bridge's calls.
util::Result<void> install_floors() {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(desktop::web_view("main"));
  const std::pair<const char*, const char*> handlers[] = {{"floor_shell", kShellWorld}, {"floor_page", nullptr}};
  for (auto [name, world] : handlers) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, world);
    const std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(answer_at_once), nullptr);
  }
  auto relay = desktop::call_in_page("main",
                                     "window.addEventListener('floor:call', (e) => {"
                                     "  window.webkit.messageHandlers.floor_shell.postMessage(e.detail).then("
                                     "    (text) => window.dispatchEvent(new CustomEvent('floor:answer', { detail: text })));"
                                     "});",
                                     20s, kShellWorld);
  if (!relay) return std::move(relay).take_error();
  return {};
}

// The bridge's two hops with nothing of ours in them: the page's world to the shell's and back by events,
// and the shell's world to native code and back. The least a call can cost while only the shell's world
// reaches native code.
void BM_RelayFloor(benchmark::State& state) {
  page_loop(state,
            "new Promise((resolve) => {"
            "  window.addEventListener('floor:answer', () => resolve(), { once: true });"
            "  window.dispatchEvent(new CustomEvent('floor:call', { detail: '{\"cmd\":\"has_beta_features\"}' }));"
            "})");
}
BENCHMARK(BM_RelayFloor)->Iterations(kBatches)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The second hop alone: a post from the shell's world answered at once.
void BM_ShellWorldPostFloor(benchmark::State& state) {
  page_loop(state, "window.webkit.messageHandlers.floor_shell.postMessage('{\"cmd\":\"has_beta_features\"}')",
            kShellWorld);
}
BENCHMARK(BM_ShellWorldPostFloor)->Iterations(kBatches)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A post straight from the page's own world answered at once, as a page would call native code if any
// script of the page, its frames or another page could.
void BM_PagePostFloor(benchmark::State& state) {
  page_loop(state, "window.webkit.messageHandlers.floor_page.postMessage('{\"cmd\":\"has_beta_features\"}')");
}
BENCHMARK(BM_PagePostFloor)->Iterations(kBatches)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Timed in native code, per script: an empty script evaluated in the page and its result back.
void BM_EmptyEvaluate(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) {
      if (auto r = desktop::evaluate("main", ""); !r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kCallsPerBatch);
  }
}
BENCHMARK(BM_EmptyEvaluate)->Iterations(kBatches)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kStartupOnce) std::_Exit(startup_once());
  // The machine's load drifts over the minutes a run takes: the repetitions of the round trips and of their
  // floors run interleaved in a random order, so that each is measured under the same load. A flag given
  // on the command line comes after this one and wins.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (desktop::open_display() != desktop::Display::Usable) {
    std::fprintf(stderr, "desktop_bench: no usable display; run it inside scripts/desktop_env\n");
    return 0;
  }
  auto app = desktop::start_app();
  if (!app) {
    std::fprintf(stderr, "desktop_bench: %s\n", app.error().c_str());
    return 1;
  }
  desktop::gtk_backend().on_page_message(
      [shell = *app](std::string_view label, const shell::gtk::WebView&, std::string_view text,
                     shell::AnswerPage answer) {
        const auto start = Clock::now();
        shell::receive_page_message(*shell, label, text, std::move(answer));
        g_native_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++g_native_messages;
      });
  if (auto page = desktop::wait_for_page("main"); !page) {
    std::fprintf(stderr, "desktop_bench: %s\n", page.error().c_str());
    return 1;
  }
  if (auto floors = install_floors(); !floors) {
    std::fprintf(stderr, "desktop_bench: %s\n", floors.error().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  desktop::remove_data_dir();
  std::fflush(nullptr);
  // Runtime workers may still be blocked: leave without running destructors.
  std::_Exit(0);
}
