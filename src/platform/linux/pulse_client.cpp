/*
 * Turns PulseAudio's asynchronous requests into blocking calls with a time limit. Each query takes
 * the loop's lock, starts an operation with an answer on its own stack, and sleeps in finish; the
 * callback on the loop's thread fills the answer, sets done and signals the sleeper. The lock must
 * be held from the start of the request to the reading of the answer, except while the wait itself
 * releases it. shared_client keeps one connection for the process and replaces it once it is no
 * longer ready.
 */
#include "platform/linux/pulse_client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "util/echo.hpp"

namespace platform::pulse {
namespace {

// Wakes the threads sleeping in pa_threaded_mainloop_wait, whatever they wait for, so each has to
// check its own condition again. The 0 means that the signaller does not wait for them to react.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

std::string timed_out() {
  return fmt::format("the PulseAudio server did not answer within {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count());
}

// PulseAudio leaves absent strings null, and std::string cannot be built from null.
std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// A null loop_ records that this Lock took nothing, so the destructor releases nothing.
Client::Lock::Lock(const Client& client) : loop_(client.on_loop_thread() ? nullptr : client.loop_) {
  if (loop_) pa_threaded_mainloop_lock(loop_);
}

Client::Lock::~Lock() {
  if (loop_) pa_threaded_mainloop_unlock(loop_);
}

util::Result<std::shared_ptr<Client>> Client::connect(std::chrono::milliseconds limit) {
  // The loop's thread cannot stop itself: a connection whose last user lets go on that thread (a stream
  // released from its own callback) is taken down from a thread of its own.
  std::shared_ptr<Client> client(new Client(), [](Client* c) {
    if (c->on_loop_thread()) {
      std::thread([c] { delete c; }).detach();
    } else {
      delete c;
    }
  });
  client->loop_ = pa_threaded_mainloop_new();
  if (!client->loop_) return util::err("cannot make a PulseAudio main loop");
  client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), "Orvane");
  if (!client->context_) return util::err("cannot make a PulseAudio context");
  pa_context_set_state_callback(
      client->context_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
      client->loop_);
  // The loop's thread has not started at this point, so the context can be used without the lock.
  if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return util::err("cannot connect to the PulseAudio server: " + client->error_text());
  }
  if (pa_threaded_mainloop_start(client->loop_) < 0) return util::err("cannot start the PulseAudio main loop");

  // Declared after client and therefore released before it: on a failed return the destructor must
  // be able to stop the loop without this lock held.
  Lock lock(*client);
  // Ends on success or on a failed or terminated context, and sleeps through the states between.
  // connected takes the lock again inside the condition, which works because PulseAudio's loop
  // lock is recursive.
  const bool settled = client->wait(
      [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(client->context_)) || client->connected(); }, limit);
  if (client->connected()) return client;
  if (!settled) {
    return util::err(fmt::format("the PulseAudio server did not accept the connection within {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  return util::err("cannot connect to the PulseAudio server: " + client->error_text());
}

Client::~Client() {
  if (!loop_) return;
  if (context_) {
    // The inner scope frees the lock before the loop is stopped; stopping joins the loop's thread,
    // which may need that lock to finish.
    Lock lock(*this);
    // Unset first, so that the state change caused by disconnecting calls nothing back.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Client::connected() const {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Client::on_loop_thread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }

// The loop's wait has no time limit of its own, so a time event on the same loop sets fired and
// signals at the deadline. Other signals merely cause another check of the condition.
bool Client::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Tested before the thread check, so a condition that already holds succeeds even on the loop's
  // thread.
  if (done()) return true;
  if (on_loop_thread()) return false;
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{loop_};
  timeval deadline{};
  pa_gettimeofday(&deadline);
  // The limit goes from milliseconds to microseconds: 5000 becomes 5,000,000.
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* event = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* t) {
        auto* timer = static_cast<Timer*>(t);
        timer->fired = true;
        signal_loop(timer->loop);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
  // The event points at timer on this stack, so it has to be freed before returning.
  api->time_free(event);
  // Asked once more, so an answer that arrives together with the deadline still counts.
  return done();
}

util::Result<void> Client::finish(pa_operation* operation, const bool& done) {
  // PulseAudio returns a null operation when it cannot issue the request, for instance on a
  // context that is not ready.
  if (!operation) return util::err("the PulseAudio server cannot take the request: " + error_text());
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
  // The operation's state is watched as well as done: a lost connection ends the operation without
  // the answer's callback, and the wait would otherwise last the full limit.
  wait([&] { return done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, kAnswerLimit);
  const bool running = pa_operation_get_state(operation) == PA_OPERATION_RUNNING;
  // The callback would write to an answer on the caller's stack, which is gone once the caller
  // returns.
  if (running) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  if (done) return {};
  if (running)
    return util::err(on_loop_thread() ? "cannot wait for the PulseAudio server on its own thread" : timed_out());
  return util::err("the PulseAudio server dropped the request: " + error_text());
}

std::string Client::error_text() const { return text_of(pa_strerror(pa_context_errno(context_))); }

util::Result<ServerInfo> Client::server_info() {
  struct Answer {
    pa_threaded_mainloop* loop;
    ServerInfo info;
    bool done = false;
  } answer{loop_, {}};
  Lock lock(*this);
  auto* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* i, void* a) {
        auto* answer = static_cast<Answer*>(a);
        // The strings belong to PulseAudio and last only for the callback, hence the copies. With
        // a null i both names stay empty, which default_input_device reads as no default source.
        if (i) answer->info = {text_of(i->default_source_name), text_of(i->default_sink_name)};
        answer->done = true;
        signal_loop(answer->loop);
      },
      &answer);
  if (auto ok = finish(op, answer.done); !ok) return std::move(ok).take_error();
  return answer.info;
}

namespace {

SourceInfo source_info(const pa_source_info& i) {
  // A source that monitors no sink has the invalid index here.
  return {text_of(i.name), i.monitor_of_sink != PA_INVALID_INDEX, i.sample_spec};
}

struct SourceAnswer {
  pa_threaded_mainloop* loop;
  std::vector<SourceInfo> sources;
  bool failed = false;
  bool done = false;
};

// Called once per source with eol at 0, then a last time with a nonzero eol, negative on failure.
// Three sources make four calls, and only the last sets done.
void on_source(pa_context*, const pa_source_info* i, int eol, void* a) {
  auto* answer = static_cast<SourceAnswer*>(a);
  if (eol == 0 && i) {
    answer->sources.push_back(source_info(*i));
    return;
  }
  answer->failed = eol < 0;
  answer->done = true;
  signal_loop(answer->loop);
}

}  // namespace

util::Result<std::vector<SourceInfo>> Client::sources() {
  SourceAnswer answer{loop_, {}};
  Lock lock(*this);
  if (auto ok = finish(pa_context_get_source_info_list(context_, on_source, &answer), answer.done); !ok) {
    return std::move(ok).take_error();
  }
  // finish reports whether an answer came; failed tells whether that answer was an error. An empty
  // list is a valid result.
  if (answer.failed) return util::err("cannot list the PulseAudio sources: " + error_text());
  return std::move(answer.sources);
}

util::Result<SourceInfo> Client::source(const std::string& name) {
  SourceAnswer answer{loop_, {}};
  Lock lock(*this);
  if (auto ok = finish(pa_context_get_source_info_by_name(context_, name.c_str(), on_source, &answer), answer.done);
      !ok) {
    return std::move(ok).take_error();
  }
  // One name is expected to give one source, so here an empty answer is a failure too.
  if (answer.failed || answer.sources.empty()) {
    return util::err(fmt::format("the source '{}' is not available: {}", util::echo(name), error_text()));
  }
  return std::move(answer.sources.front());
}

util::Result<std::string> Client::monitor_of_sink(const std::string& sink) {
  struct Answer {
    pa_threaded_mainloop* loop;
    std::string monitor;
    bool failed = false;
    bool done = false;
  } answer{loop_, {}};
  Lock lock(*this);
  auto* op = pa_context_get_sink_info_by_name(
      context_, sink.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* a) {
        auto* answer = static_cast<Answer*>(a);
        if (eol == 0 && i) {
          // As in on_source, the entry arrives before the closing call, so done is not set yet.
          answer->monitor = text_of(i->monitor_source_name);
          return;
        }
        answer->failed = eol < 0;
        answer->done = true;
        signal_loop(answer->loop);
      },
      &answer);
  if (auto ok = finish(op, answer.done); !ok) return std::move(ok).take_error();
  if (answer.failed)
    return util::err(fmt::format("the sink '{}' is not available: {}", util::echo(sink), error_text()));
  if (answer.monitor.empty()) return util::err(fmt::format("the sink '{}' has no monitor", util::echo(sink)));
  return std::move(answer.monitor);
}

util::Result<std::shared_ptr<Client>> shared_client() {
  static std::mutex mutex;
  static std::shared_ptr<Client> current;
  // Held while connecting as well, so simultaneous first callers share one connection; the later
  // ones may wait up to kConnectLimit for it.
  std::lock_guard g(mutex);
  if (current && current->connected()) return current;
  // Dropped before the new attempt: if that fails, current stays empty and the next call tries
  // again. Streams holding the old connection keep it alive.
  current.reset();
  auto made = Client::connect();
  if (!made) return std::move(made).take_error();
  current = std::move(*made);
  return current;
}

}  // namespace platform::pulse
