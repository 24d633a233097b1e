/*
 * Answers requests that arrive as JSON lines, and writes events to the same output. A line is
 * parsed on the reading thread, recorded as owed under a ticket and posted to the main thread,
 * which turns it into a shell command, a plugin call or a simulation action. Whoever holds the
 * result, perhaps a worker, answers by ticket; the first answer erases the debt and later ones are
 * dropped. At the exit, `loop_ended` settles requests never handled and `finish` those still
 * unanswered after a wait. `mutex_` guards the tickets, the counts and the exit flags.
 */
#include "app/headless/protocol.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "app/headless/lines.hpp"
#include "app/headless/request.hpp"
#include "util/base64.hpp"
#include "util/echo.hpp"

namespace app::headless {
namespace {

using ojson = nlohmann::ordered_json;
using Action = std::variant<SimAction, DeferredSimAction>;

struct Registry {
  std::mutex mutex;
  std::map<std::string, Action, std::less<>> actions;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Without indentation the dump holds no line feed, so a value stays on one line. Invalid UTF-8 is
// replaced, where the default handler would throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A member of another type counts as absent, so a `window` of 5 gives the fallback.
std::string text_member(const ojson& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const char* const kExiting = "orvane-headless is exiting before this request was answered";

// {"id":…,"ok":…,"<key>":…}, written as the object would be without building it: every answer is one.
std::string answer_line(const nlohmann::json& id, bool ok, std::string_view key, const ojson& value) {
  std::string line = R"({"id":)";
  line += id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += ok ? R"(,"ok":true,")" : R"(,"ok":false,")";
  // Goes in unescaped, so a key must need no JSON escaping.
  line += key;
  line += R"(":)";
  line += dump(value);
  line += '}';
  return line;
}

// What a failed write of output means, by its errno: try again (interrupted), wait until the descriptor
// takes more (a non-blocking output that is full) and go on, the output is closed (its reader is gone), or
// it failed (it cannot be written at all, or the disk is full).
enum class WriteError { Retry, WaitWritable, Closed, Failed };

WriteError classify_write_error(int error) {
  if (error == EINTR) return WriteError::Retry;
  if (error == EAGAIN || error == EWOULDBLOCK) return WriteError::WaitWritable;
  if (error == EPIPE) return WriteError::Closed;
  return WriteError::Failed;
}

}  // namespace

// Both kinds share one map, so a later registration under the same name replaces the earlier one,
// whichever kind it was.
void register_sim_action(std::string name, SimAction action) {
  std::lock_guard g(registry().mutex);
  registry().actions[std::move(name)] = std::move(action);
}

void register_deferred_sim_action(std::string name, DeferredSimAction action) {
  std::lock_guard g(registry().mutex);
  registry().actions[std::move(name)] = std::move(action);
}

// The returned sink may be called from several threads: the mutex is held for the whole line, so
// lines never interleave. Copies of the sink share one `Output`, so all of them fall silent after
// the first lasting failure and `on_gone` runs once. It runs with the mutex held, so writing to
// this sink from inside it would deadlock.
LineSink output_sink(int fd, std::function<void(util::Result<void> gone)> on_gone) {
  struct Output {
    std::mutex mutex;
    bool gone = false;
    std::function<void(util::Result<void>)> on_gone;
  };
  auto output = std::make_shared<Output>();
  output->on_gone = std::move(on_gone);
  return [output, fd](std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    std::lock_guard g(output->mutex);
    if (output->gone) return;
    std::string_view left = whole;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n >= 0) {
        // A write may take only part: if 10 of 25 bytes went out, the next turn writes the other
        // 15.
        left.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int error = errno;
      const WriteError kind = classify_write_error(error);
      if (kind == WriteError::Retry) continue;
      if (kind == WriteError::WaitWritable) {
        // As long as a blocking write would wait; a reader that closes its end wakes it too.
        pollfd writable{fd, POLLOUT, 0};
        while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
        }
        continue;
      }
      output->gone = true;
      if (output->on_gone) {
        output->on_gone(kind == WriteError::Closed
                            ? util::Result<void>()
                            : util::err(std::error_code(error, std::system_category()).message()));
      }
      return;
    }
  };
}

Session::Session(shell::Shell& shell, LineSink out, ReadAhead read_ahead)
    : shell_(shell), out_(std::move(out)), read_ahead_(read_ahead) {
  // Without the pipe `serve` polls the input alone, and `end_input` cannot wake a blocked poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The listener holds its own copy of the sink and takes no session lock, so events can be
  // written while requests are being answered.
  listener_ = shell_.app().app().add_listener(
      [sink = out_](std::string_view event, const ojson& payload, std::optional<std::string_view> target) {
        ojson line;
        line["event"] = event;
        line["payload"] = payload;
        if (target) line["window"] = *target;
        sink(dump(line));
      });
}

// Only the listener is withdrawn here. Posted tasks and reply callbacks keep a bare `this`, so the
// session must outlive them.
Session::~Session() {
  shell_.app().app().remove_listener(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Session::ready() {
  ojson line;
  line["ready"] = true;
  line["version"] = shell_.context().version_text;
  out_(dump(line));
}

struct Session::Request {
  std::uint64_t ticket;
  // The request object, or why the line is refused.
  util::Result<ojson> body;
};

// A refused line gets a ticket as well, so its error travels the same path as any other answer. It
// counts as waiting until `stop_waiting` is called for it.
Session::Request Session::take(nlohmann::json id, util::Result<ojson> body, std::size_t bytes) {
  std::lock_guard g(mutex_);
  const auto ticket = next_ticket_++;
  owed_.emplace(ticket, Owed{std::move(id), false, bytes});
  ++waiting_;
  waiting_bytes_ += bytes;
  return {ticket, std::move(body)};
}

Session::Request Session::read(std::string_view line) {
  nlohmann::json id;
  auto body = read_request(line, id);
  return take(std::move(id), std::move(body), line.size());
}

// Call with `mutex_` held. The `handled` flag makes a second call harmless, so the counts drop
// once per request whether it was begun, answered directly or given up.
void Session::stop_waiting(Owed& owed) {
  if (owed.handled) return;
  owed.handled = true;
  --waiting_;
  waiting_bytes_ -= owed.bytes;
  input_.notify_all();
}

// Holds the reading thread back while too much waits for the main thread. The check comes before
// the new line is counted, so that line may still carry the total past the bound. The end of the
// loop also lifts the wait, since nobody would make room any more.
void Session::wait_for_room() {
  std::unique_lock l(mutex_);
  const auto room = [&] { return loop_ended_ || read_ahead_.has_room(waiting_, waiting_bytes_); };
  if (room()) return;
  paused_ = true;
  // Nothing more is read until the main thread takes what waits, or has ended.
  input_.wait(l, room);
  paused_ = false;
}

bool Session::exiting() {
  std::lock_guard g(mutex_);
  return exiting_;
}

// Reads until the input ends or fails (true), or until `end_input` has been called and nothing
// more is ready (false). Only a true return means the caller still has to finish the session. On
// the false path an unfinished last line is dropped.
bool Session::serve(int fd) {
  LineReader lines;
  const auto submit_line = [this](std::optional<std::string_view> line) {
    wait_for_room();
    if (!line) {
      // Nothing of the long line was kept, so its id is unknown and it counts as 0 bytes.
      post(take(nullptr, util::err(fmt::format("unreadable request: a line longer than {} bytes", kMaxRequestLine)),
                0));
    } else if (line->find_first_not_of(" \t\r") != std::string_view::npos) {
      submit(*line);
    }
    return true;
  };
  std::vector<char> buffer(64 * 1024);
  bool ended = false;
  for (;;) {
    // Read again on each turn: `end_input` sets the flag before it writes the wake byte, so the
    // turn after a wake-up sees it and polls without blocking.
    const bool leaving = exiting();
    pollfd ready[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // At the exit only what is there already is read.
    const int n_ready = ::poll(ready, wake_[0] >= 0 ? 2 : 1, leaving ? 0 : -1);
    if (n_ready < 0 && errno == EINTR) continue;
    // Only the wake pipe fired, or nothing is ready. The wake byte is never taken out of the pipe,
    // but `leaving` is true on the next turn, so this does not spin.
    if (n_ready >= 0 && ready[0].revents == 0) {
      if (leaving) break;
      continue;
    }
    // Input, its end, or a descriptor that cannot be polled: the read says which.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      (void)lines.finish(submit_line);
      ended = true;
      break;
    }
    (void)lines.feed({buffer.data(), static_cast<std::size_t>(n)}, submit_line);
  }
  {
    std::lock_guard g(mutex_);
    input_stopped_ = true;
  }
  input_.notify_all();
  return ended;
}

// Returns once `serve` has stopped or the limit has passed. If `serve` had stopped earlier, it
// returns at once.
void Session::end_input(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  exiting_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }
  input_.wait_for(l, limit, [&] { return input_stopped_; });
}

std::size_t Session::waiting() {
  std::lock_guard g(mutex_);
  return waiting_;
}

// `paused_` stays set until the reader has woken, so the condition is tested again here to avoid
// reporting a pause that is already over.
bool Session::reading_paused() {
  std::lock_guard g(mutex_);
  return paused_ && !loop_ended_ && !read_ahead_.has_room(waiting_, waiting_bytes_);
}

bool Session::submit(std::string_view line) {
  // Read here, so a long line keeps the main thread free.
  return post(read(line));
}

// Returns false when the main loop no longer takes tasks; the request is then answered here as
// given up. The ticket is copied first because the request is moved into the task.
bool Session::post(Request request) {
  const auto ticket = request.ticket;
  // Shared, so the task stays cheap to copy.
  auto shared = std::make_shared<Request>(std::move(request));
  if (shell_.app().run_on_main_thread([this, shared] { handle(std::move(*shared)); })) return true;
  // The main loop has ended: nothing will handle it.
  write_answer(ticket, false, "error", kExiting);
  return false;
}

void Session::handle_line(std::string_view line) { handle(read(line)); }

bool Session::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  return idle_.wait_for(l, limit, [&] { return owed_.empty(); });
}

// Waits for the owed answers, then answers the rest as given up. Clearing `owed_` under the same
// lock makes an answer that arrives later find no ticket, so no request is answered twice.
void Session::finish(std::chrono::milliseconds limit) {
  if (wait_idle(limit)) return;
  std::lock_guard g(mutex_);
  for (auto& [ticket, owed] : owed_) {
    stop_waiting(owed);
    out_(answer_line(owed.id, false, "error", kExiting));
  }
  owed_.clear();
  idle_.notify_all();
}

// Gives up only the requests the main thread never began. Those already handled stay owed, because
// a worker may still answer them while `finish` waits.
void Session::loop_ended() {
  std::lock_guard g(mutex_);
  loop_ended_ = true;
  input_.notify_all();
  for (auto it = owed_.begin(); it != owed_.end();) {
    if (it->second.handled) {
      ++it;
      continue;
    }
    stop_waiting(it->second);
    out_(answer_line(it->second.id, false, "error", kExiting));
    it = owed_.erase(it);
  }
  if (owed_.empty()) idle_.notify_all();
}

bool Session::begin(std::uint64_t ticket) {
  std::lock_guard g(mutex_);
  auto it = owed_.find(ticket);
  if (it == owed_.end()) return false;
  stop_waiting(it->second);
  return true;
}

void Session::write_answer(std::uint64_t ticket, bool ok, const char* key, const ojson& value) {
  // Written under the lock, so that an answer is either written here or owed to `finish`, never both.
  std::lock_guard g(mutex_);
  auto it = owed_.find(ticket);
  if (it == owed_.end()) return;
  // Does nothing after `begin`, but a request that could not be posted is still counted as
  // waiting.
  stop_waiting(it->second);
  out_(answer_line(it->second.id, ok, key, value));
  owed_.erase(it);
  if (owed_.empty()) idle_.notify_all();
}

void Session::answer(std::uint64_t ticket, const util::Result<ojson>& result) {
  if (result.ok()) return write_answer(ticket, true, "result", *result);
  write_answer(ticket, false, "error", result.error());
}

void Session::answer_command(std::uint64_t ticket, const shell::CommandResult& result) {
  if (!result.ok()) return answer(ticket, util::err(result.error()));
  // Raw bytes are not JSON, so they go out as Base64 under a key of their own.
  if (auto* bytes = std::get_if<shell::Bytes>(&*result)) {
    return write_answer(ticket, true, "bytes_b64", util::base64_encode(*bytes));
  }
  answer(ticket, std::get<ojson>(*result));
}

// Runs one request and owes it one answer, now or through a callback. `cmd` is looked for before
// `plugin`, and `plugin` before `sim`; one that is not a string is passed over.
void Session::handle(Request request) {
  const auto ticket = request.ticket;
  // A request still waiting for the main thread at exit has had its answer already.
  if (!begin(ticket)) return;
  if (!request.body) return answer(ticket, std::move(request.body).take_error());
  ojson& req = *request.body;
  const std::string window = text_member(req, "window", "main");

  if (auto cmd = req.find("cmd"); cmd != req.end() && cmd->is_string()) {
    // `raw_b64` wins over `args`; with neither, the command gets an empty object.
    shell::InvokeBody body = nlohmann::json::object();
    if (auto raw = req.find("raw_b64"); raw != req.end()) {
      if (!raw->is_string()) return answer(ticket, util::err("`raw_b64` is not Base64 text"));
      auto bytes = util::base64_decode(raw->get<std::string_view>());
      if (!bytes) return answer(ticket, util::err("`raw_b64` is not Base64 text"));
      body = std::move(*bytes);
    } else if (auto args = req.find("args"); args != req.end()) {
      body = nlohmann::json(*args);
    }
    shell_.invoke(window, std::move(cmd->get_ref<std::string&>()), std::move(body),
                  [this, ticket](shell::CommandResult r) { answer_command(ticket, r); });
    return;
  }
  if (auto plugin = req.find("plugin"); plugin != req.end() && plugin->is_string()) {
    static const ojson no_args = ojson::object();
    const auto args = req.find("args");
    // An asynchronous operation answers later, from a runtime worker.
    shell_.call_plugin(window, plugin->get<std::string>(), text_member(req, "op", ""),
                       args != req.end() ? *args : no_args,
                       [this, ticket](shell::PluginResult r) { answer(ticket, r); });
    return;
  }
  if (auto sim = req.find("sim"); sim != req.end() && sim->is_string()) {
    // Copied out so that the action runs without the registry's lock: it may take long, or
    // register another action.
    std::optional<Action> action;
    {
      std::lock_guard g(registry().mutex);
      auto it = registry().actions.find(sim->get<std::string_view>());
      if (it != registry().actions.end()) action = it->second;
    }
    if (!action) {
      return answer(ticket, util::err(fmt::format("unknown sim action `{}`", util::echo(sim->get<std::string>()))));
    }
    const nlohmann::json sim_request(req);
    if (auto* now = std::get_if<SimAction>(&*action)) return answer(ticket, (*now)(sim_request));
    // The reply may come from another thread; a second reply finds nothing owed.
    std::get<DeferredSimAction>(*action)(sim_request, [this, ticket](SimResult r) { answer(ticket, r); });
    return;
  }
  answer(ticket, util::err("a request needs `cmd`, `plugin` or `sim`"));
}

}  // namespace app::headless
