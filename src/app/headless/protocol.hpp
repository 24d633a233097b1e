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

// Output to `fd` (standard output): each line written whole with its newline, waiting while a non-blocking
// descriptor is full. When the output is gone, `on_gone` runs once, on the writing thread, and later lines
// are dropped: without an error when its reader closed it, with the write's error otherwise.
LineSink output_sink(int fd, std::function<void(util::Result<void> gone)> on_gone);

// How much read input may wait for the main thread to take it: reading stops while either bound is
// reached. One line is always taken when nothing waits, however long it is.
struct ReadAhead {
  std::size_t requests = 64;
  std::size_t bytes = 32 * 1024 * 1024;
  bool has_room(std::size_t waiting, std::size_t waiting_bytes) const {
    return waiting < requests && waiting_bytes < bytes;
  }
};

class Session {
 public:
  // Every event of the application becomes one output line from here on.
  Session(shell::Shell& shell, LineSink out, ReadAhead read_ahead = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // {"ready":true,"version":…}
  void ready();
  // On the input thread: reads request lines from `fd` and submits each, waiting while the read-ahead
  // bound is reached; a line longer than kMaxRequestLine is refused without being held whole. Lines that
  // come after the main loop has ended are answered at once. True at the end of input; false when
  // `end_input` stopped it.
  bool serve(int fd);
  // At the exit: lets `serve` read and answer what input is there already, then stop; waits for that at
  // most `limit`.
  void end_input(std::chrono::milliseconds limit);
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
  // Requests read and not yet taken by the main thread; whether reading waits for room now.
  std::size_t waiting();
  bool reading_paused();

 private:
  struct Request;
  struct Owed;
  Request read(std::string_view line);
  Request take(nlohmann::json id, util::Result<nlohmann::ordered_json> body, std::size_t bytes);
  void wait_for_room();
  bool exiting();
  // The request no longer waits for the main thread (taken, or answered without it); under the lock.
  void stop_waiting(Owed& owed);
  bool post(Request request);
  void handle(Request request);
  // Marks the request as taken by the main thread; false when it is no longer owed.
  bool begin(std::uint64_t ticket);
  void answer(std::uint64_t ticket, const util::Result<nlohmann::ordered_json>& result);
  void answer_command(std::uint64_t ticket, const shell::CommandResult& result);
  void write_answer(std::uint64_t ticket, bool ok, const char* key, const nlohmann::ordered_json& value);

  shell::Shell& shell_;
  LineSink out_;
  ReadAhead read_ahead_;
  // Wakes `serve` out of its wait for input at the exit.
  int wake_[2] = {-1, -1};
  std::uint64_t listener_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  // Room for more input, or the input has stopped.
  std::condition_variable input_;
  struct Owed {
    nlohmann::json id;
    // No longer waits for the main thread: taken by it, or answered without it.
    bool handled = false;
    // The length of its line, counted against the read-ahead bound while it waits.
    std::size_t bytes = 0;
  };
  // Every request read and not yet answered, by the order it was read in.
  std::map<std::uint64_t, Owed> owed_;
  std::uint64_t next_ticket_ = 0;
  std::size_t waiting_ = 0;
  std::size_t waiting_bytes_ = 0;
  bool paused_ = false;
  bool loop_ended_ = false;
  bool exiting_ = false;
  bool input_stopped_ = false;
};

}  // namespace app::headless
