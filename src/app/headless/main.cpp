// orvane-headless: the whole application on the headless shell, driven over standard input and output.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/headless/protocol.hpp"
#include "app/headless/system_sim_actions.hpp"
#include "app/fatal.hpp"
#include "app/run.hpp"
#include "config/context.hpp"
#include "net/endpoints.hpp"
#include "platform/linux/pulse.hpp"
#include "platform/sim/sim_backends.hpp"
#include "shell/headless/backend.hpp"
#include "shell/shell.hpp"
#include "util/diag.hpp"
#include "util/result.hpp"

namespace {

// How long the end of the session waits for the answers still owed.
constexpr std::chrono::seconds kExitWait{10};
// How long the exit after Quit reads the lines already sent, each answered as given up.
constexpr std::chrono::seconds kInputDrain{2};

struct Flags {
  shell::Options shell;
  std::string audio = "sim";
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "orvane-headless: %.*s\n"
               "usage: orvane-headless [--speech-url URL] [--anthropic-url URL] [--translate-url URL]\n"
               "                       [--probe-address IP:PORT] [--data-dir DIR] [--ca-file PEM] [--audio sim|pulse]\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

Flags read_flags(int argc, char** argv) {
  Flags f;
  auto e = net::endpoints();
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--speech-url") e.speech_url = value;
    else if (flag == "--anthropic-url") e.anthropic_url = value;
    else if (flag == "--translate-url") e.translate_url = value;
    else if (flag == "--probe-address") e.probe_address = value;
    else if (flag == "--ca-file") e.ca_file = value;
    else if (flag == "--data-dir") f.shell.data_dir = value;
    else if (flag == "--audio") {
      if (value != "sim" && value != "pulse") usage("--audio takes sim or pulse");
      f.audio = value;
    } else {
      usage("unknown flag " + std::string(flag));
    }
  }
  net::set_endpoints(std::move(e));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes standard output makes a write fail, which ends the session; not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const Flags flags = read_flags(argc, argv);
  const bool pulse = flags.audio == "pulse";
  // Only the audio comes from PulseAudio; everything else stays simulated.
  auto backends = platform::sim::backends();
  if (pulse) {
    backends.audio_host = platform::pulse::audio_host();
    backends.system_audio = platform::pulse::system_audio_host();
  }
  // The opener plugin and the settings panes start `open` through one launcher, so `opened` reads both.
  platform::sim::SimSystemServices system_services;
  system_services.launcher = platform::sim::launcher();
  if (auto installed = platform::install_system_services(system_services.services()); !installed)
    app::fatal(installed.error());
  app::headless::register_system_sim_actions(system_services);

  // Output gone, closed by its reader or failed: the session is over, with nobody left to answer.
  std::atomic<bool> output_gone{false};
  // Why, set before `output_gone`: a failed write is told at the exit.
  util::Result<void> output_end;
  app::run(
      std::move(backends),
      [&](shell::Builder builder, shell::Context context) -> util::Result<void> {
        // All live until the process ends: a runtime worker may still answer while the loop winds down.
        auto& backend = *new shell::headless::Backend();
        auto& shell = *new shell::Shell(std::move(builder), std::move(context), backend, flags.shell);
        auto& session = *new app::headless::Session(
            shell, app::headless::output_sink(STDOUT_FILENO, [&output_gone, &output_end, &shell,
                                                             app = shell.app()](util::Result<void> gone) {
              output_end = std::move(gone);
              output_gone = true;
              // Any thread's write may find the output gone: the loop is stopped from its own thread.
              (void)app.run_on_main_thread([&shell] { shell.stop(); });
            }));
        app::headless::register_builtin_sim_actions(shell);
        app::headless::register_shell_sim_actions(shell, backend);
        if (pulse) {
          app::headless::refuse_audio_sim_actions();
        } else {
          app::headless::register_audio_sim_actions();
        }
        auto ran = shell.run([&session, &shell] {
          session.ready();
          // Standard input is read on its own thread; each line is handled on the main thread.
          std::thread([&session, &shell, app = shell.app()] {
            // Read until the end of input, or until the exit after Quit has read what was sent.
            if (!session.serve(STDIN_FILENO)) return;
            // End of input: let the answers still owed arrive, answer the rest as given up, then end.
            session.finish(kExitWait);
            (void)app.run_on_main_thread([&shell] { shell.stop(); });
          }).detach();
        });
        // The loop also ends by Quit, which owes the same answers as the end of input.
        session.loop_ended();
        if (!output_gone) {
          session.finish(kExitWait);
          // Lines sent before the exit are answered too.
          session.end_input(kInputDrain);
        }
        return ran;
      },
      config::build_context);
  // Runtime workers and the input thread may still be blocked: leave without running destructors.
  if (output_gone && !output_end) {
    util::diagf("[Orvane] cannot write standard output: {}", output_end.error());
    std::_Exit(1);
  }
  std::_Exit(0);
}
