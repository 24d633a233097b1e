#pragma once
// One connection to the PulseAudio server: a threaded main loop with its context. Every wait on the
// server is bounded; the callbacks of streams made on the connection run on the loop's thread with the
// loop locked, and no wait is allowed there.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform::pulse {

inline constexpr std::chrono::milliseconds kConnectLimit{5000};
inline constexpr std::chrono::milliseconds kAnswerLimit{5000};

struct ServerInfo {
  std::string default_source;  // empty when the server has none
  std::string default_sink;
};

struct SourceInfo {
  std::string name;
  bool is_monitor = false;
  pa_sample_spec spec{};
};

class Client {
 public:
  // Connects to the server the environment names, or the default one; never starts a server.
  static util::Result<std::shared_ptr<Client>> connect(std::chrono::milliseconds limit = kConnectLimit);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the server has closed or broken the connection.
  bool connected() const;

  util::Result<ServerInfo> server_info();
  // Every source, monitors included, in the server's order.
  util::Result<std::vector<SourceInfo>> sources();
  util::Result<SourceInfo> source(const std::string& name);
  util::Result<std::string> monitor_of_sink(const std::string& sink);

  // Holds the loop's lock; on the loop's own thread the lock is already held and is left alone.
  class Lock {
   public:
    explicit Lock(const Client& client);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  bool on_loop_thread() const;
  // With the lock held: waits until `done` holds or `limit` has passed, and says whether it holds.
  // Refuses at once on the loop's thread, which would wait for itself.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // With the lock held: waits for an operation whose callback sets `done`, then releases it. Fails with
  // the server's reason, or when no answer came within kAnswerLimit (the operation is then cancelled, so
  // its callback never runs).
  util::Result<void> finish(pa_operation* operation, const bool& done);
  // With the lock held: the context's last error.
  std::string error_text() const;

 private:
  Client() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The process's connection, made on first use and made anew once the server has dropped it. Streams keep
// the connection they were made on.
util::Result<std::shared_ptr<Client>> shared_client();

}  // namespace platform::pulse
