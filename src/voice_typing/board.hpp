#pragma once
// The switchboard's driver, one per application: it runs the switchboard one event at a time on a strand of its
// own and performs what it asks. The microphone opens and closes on the device thread; each connection has a
// reading task that reports what arrives, and each write is a task that reports how it went. None of them decides
// anything: they report to the strand, and the switchboard decides.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "util/result.hpp"
#include "voice_typing/switchboard.hpp"

namespace voice_typing {

class Board;

// The application's board, made on first use.
std::shared_ptr<Board> board(const shell::AppHandle& app);

class Board : public std::enable_shared_from_this<Board> {
 public:
  struct Impl;
  explicit Board(std::weak_ptr<shell::Application> app);
  ~Board();

  // A press: completes once the dictation is listening or handed to its connection, or with the start's error.
  boost::asio::awaitable<util::Result<void>> press(std::string lang, Credentials credentials,
                                                   std::optional<std::string> device);
  // A release: completes once the switchboard has taken it.
  boost::asio::awaitable<void> release();

  // Views, as of the last event.
  bool running() const { return running_.load(); }                  // VT_RUNNING
  SessionId session_id() const { return session_id_.load(); }       // VT_SESSION_ID
  ConnId conn_id() const { return conn_id_.load(); }                // VT_CONN_ID
  bool has_warm_connection() const { return warm_.load(); }         // vt_warm_conn_slot
  bool idle() const { return idle_.load(); }                        // no dictation or connection left
  bool dictating() const { return dictating_.load(); }              // a dictation has not ended yet
  bool microphone_open() const { return mics_open_.load() > 0; }  // a capture stream not yet released

 private:
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> running_{false};
  std::atomic<SessionId> session_id_{0};
  std::atomic<ConnId> conn_id_{0};
  std::atomic<bool> warm_{false};
  std::atomic<bool> idle_{true};
  std::atomic<bool> dictating_{false};
  std::atomic<int> mics_open_{0};
};

}  // namespace voice_typing
