#pragma once
// The stdio protocol of orvane-headless: one JSON request per input line (`cmd`, `plugin` or `sim`), one
// JSON answer or event per output line. Simulation actions are a registry other modules add to.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/headless/backend.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace app::headless {

using SimResult = util::Result<nlohmann::ordered_json>;
// Answers at once, on the main thread.
using SimAction = std::function<SimResult(const nlohmann::json& request)>;
// Starts on the main thread and answers later, from any thread, by calling `reply` exactly once.
using SimReply = std::function<void(SimResult)>;
using DeferredSimAction = std::function<void(const nlohmann::json& request, SimReply reply)>;

// Adds or replaces the action named `name` (the request's "sim" value).
void register_sim_action(std::string name, SimAction action);
void register_deferred_sim_action(std::string name, DeferredSimAction action);

// window.close, window.minimize, window.state, windows, menu, menu.click, tray, tray.click, tray.menu.
void register_builtin_sim_actions(shell::Shell& shell);
// window.create, window.unmanaged, window.scripts, fetch.
void register_shell_sim_actions(shell::Shell& shell, shell::headless::Backend& backend);
// audio.devices, audio.feed, audio.unplug, system_audio, system_audio.feed.
void register_audio_sim_actions();
// The same five, each refused: with --audio pulse there is no simulated audio to drive.
void refuse_audio_sim_actions();

// Receives each whole output line, without its newline; called from any thread.
using LineSink = std::function<void(std::string_view line)>;
// Standard output: each line written whole with its newline. When a write fails (the reader has closed
// its end), `on_closed` runs once, on the writing thread, and later lines are dropped.
LineSink stdout_sink(std::function<void()> on_closed);

class Session {
 public:
  // Every event of the application becomes one output line from here on.
  Session(shell::Shell& shell, LineSink out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // {"ready":true,"version":…}
  void ready();
  // On the input thread: reads request lines from `fd` until its end, or until the main thread takes no
  // more work, and submits each; a line longer than kMaxRequestLine is refused without being held whole.
  void serve(int fd);
  // On the input thread: reads one request line and hands it to the main thread, where lines are handled
  // in the order they arrived. False once the main thread takes no more work; the line is then answered
  // at once as given up.
  bool submit(std::string_view line);
  // Reads and handles one request line on the main thread; its answer is written now or, for runtime
  // commands and deferred actions, later.
  void handle_line(std::string_view line);
  // Waits until every request read so far has been answered, at most `limit`.
  bool wait_idle(std::chrono::milliseconds limit);
  // The end of the session (end of input, or Quit): waits as `wait_idle` does, then answers every request
  // still owed with an error saying that the program is exiting. An answer that comes later is dropped:
  // each request gets one answer.
  void finish(std::chrono::milliseconds limit);
  // The main loop has ended: every request it never took is answered at once as given up, and so is each
  // line submitted from now on.
  void loop_ended();

 private:
  struct Request;
  Request read(std::string_view line);
  Request take(nlohmann::json id, util::Result<nlohmann::ordered_json> body);
  bool post(Request request);
  void handle(Request request);
  // Marks the request as taken by the main thread; false when it is no longer owed.
  bool begin(std::uint64_t ticket);
  void answer(std::uint64_t ticket, const util::Result<nlohmann::ordered_json>& result);
  void answer_command(std::uint64_t ticket, const shell::CommandResult& result);
  void write_answer(std::uint64_t ticket, bool ok, const char* key, const nlohmann::ordered_json& value);

  shell::Shell& shell_;
  LineSink out_;
  std::uint64_t listener_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  struct Owed {
    nlohmann::json id;
    // The main thread has taken it.
    bool handled = false;
  };
  // Every request read and not yet answered, by the order it was read in.
  std::map<std::uint64_t, Owed> owed_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace app::headless
