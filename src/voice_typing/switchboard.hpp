#pragma once
// The switchboard: the one owner of voice typing's connection side. It holds every dictation (its audio, its
// connection, its end) and every dictation connection (opening, writing, answering, warm, closing), and decides
// everything about them. It does no I/O: `on(event, now)` takes one event and returns the actions to perform, in
// order. Its driver (board.hpp) runs it one event at a time on one strand; the microphone and the connections'
// tasks only perform actions and report events.
//
// Rules:
// - One dictation is held at a time (`VT_RUNNING`). A press reuses the warm connection of its language, or opens a
//   connection of its own; it never waits for an older press's connection.
// - A dictation keeps its audio until the service has answered its end ("<fin>"), bounded by the watchdog. A loss
//   before that answer (a reset or close, a failed or blocked write, no answer in time, a service error answering
//   an older dictation) replays its audio on a new connection after a short backoff; the text the service already
//   reported as final is not reported again. A dictation is on at most three connections; then it ends with
//   "error" naming the cause.
// - A connection in use is never taken from its dictation. A connection opened for a dictation already released
//   becomes the warm one only when the warm one carries no dictation; otherwise it closes once it has answered.
// - Every wait has a deadline held here: the key request and connect (name resolution included), a write, the
//   answer to a dictation's end (pings do not count), the service's close after ours, the warm expiry, the
//   watchdog, and a released dictation's end.
//
// Invariants, checked by `check()` after every event in the model test:
// - Each dictation that reported "starting" ends exactly once, in one of the orders of `DictationEnd`, within
//   `end_within` of its release; never while its key is held, unless with "error" or by the watchdog; its words
//   come before its end and none after.
// - A dictation is on at most one connection at a time and on at most three in all.
// - At most one dictation is held, and at most one connection is warm: an open one that is not closing.
// - A connection writes one frame at a time, and the frames of one dictation go out in order, its end last, with
//   no other dictation's frames between its first frame and its end on that connection.
// - Every connection is dropped within its deadlines after its last dictation left it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "voice_typing/messages.hpp"

namespace voice_typing {

using Clock = std::chrono::steady_clock;
using SessionId = std::uint64_t;
using ConnId = std::uint64_t;
// 16-bit little-endian mono PCM at 16 kHz, 960 samples.
using AudioChunk = std::vector<std::uint8_t>;
using Chunk = std::shared_ptr<const AudioChunk>;

struct SwitchboardTimings {
  std::chrono::milliseconds connect_limit{6000};  // the key request and the connect, name resolution included
  std::chrono::milliseconds write{20'000};        // one frame's write, a blocked one included
  std::chrono::milliseconds answer{20'000};       // the answer to a dictation's end, from its finalize
  std::chrono::milliseconds close{5'000};         // the service's close after our Close frame
  std::chrono::milliseconds warm_expiry{45'000};
  std::chrono::milliseconds keepalive{10'000};
  std::chrono::milliseconds watchdog{180'000};
  std::chrono::milliseconds end_within{45'000};  // a released dictation's end, from its release
  std::chrono::milliseconds backoff{250};         // before a replay's connection, times the replay's number
};

// The figures the diagnostic and error texts name, whatever the timings.
inline constexpr int kConnectLimitSeconds = 6;
inline constexpr int kWatchdogSeconds = 180;
inline constexpr int kWarmExpirySeconds = 45;
inline constexpr int kMaxConnectionsPerDictation = 3;

// How a press reaches the speech key: `api_key` itself without `proxy_url`, else a key from the maker's service.
struct Credentials {
  std::optional<std::string> proxy_url;
  std::string api_key;
  bool operator==(const Credentials&) const = default;
};

// What the switchboard hears.
namespace ev {
struct Press {  // start_voice_typing; `ticket` names its reply
  std::uint64_t ticket;
  std::string lang;
  Credentials credentials;
  std::optional<std::string> device;
};
struct Release {};  // stop_voice_typing
struct MicOpened {
  SessionId session;
};
struct MicFailed {
  SessionId session;
  std::string message;
};
struct Audio {
  SessionId session;
  Chunk chunk;
};
struct Connected {  // the key request and the connect both succeeded
  ConnId conn;
};
struct ConnectFailed {  // the message as a start reports it: "token fetch: …", "Soniox WS connect: …"
  ConnId conn;
  std::string message;
};
struct Written {  // the frame last asked for went out
  ConnId conn;
};
struct WriteFailed {
  ConnId conn;
  std::string message;
};
struct Message {  // a text frame from the service
  ConnId conn;
  std::string text;
};
struct Closed {  // the reading half ended: a Close frame or the end of the stream, or a read error
  ConnId conn;
  std::optional<std::string> error;
};
struct Tick {  // a deadline fell due (`next_deadline`)
  bool live_transcription_running = false;
};
}  // namespace ev
using Event = std::variant<ev::Press, ev::Release, ev::MicOpened, ev::MicFailed, ev::Audio, ev::Connected,
                           ev::ConnectFailed, ev::Written, ev::WriteFailed, ev::Message, ev::Closed, ev::Tick>;

enum class Frame {
  Config,      // the start message, built from the key the connect fetched and the connection's language
  Audio,       // `chunk`, one binary frame
  Silence,     // 6,400 zero bytes, one binary frame
  Finalize,    // {"type":"finalize"}
  Keepalive,   // {"type":"keepalive"}
  EndOfAudio,  // an empty text frame
  Close,       // a Close frame without code or reason; the service's close follows on the reading half
};

// What the switchboard asks for.
namespace act {
struct Reply {  // the answer to the press `ticket`: null, or the error
  std::uint64_t ticket;
  std::optional<std::string> error;
};
struct State {  // "vt:state"
  SessionId session;
  std::string state;
  std::optional<std::string> message;
};
struct Transcript {  // "vt:transcript"
  VtTranscriptEvent event;
};
struct OpenMic {  // on the device thread; answered by MicOpened or MicFailed
  SessionId session;
  std::optional<std::string> device;
};
struct ReleaseMic {  // on the device thread; nothing of it reaches the dictation afterwards
  SessionId session;
};
struct Open {  // the key request and the connect; answered by Connected or ConnectFailed
  ConnId conn;
  std::string lang;
  Credentials credentials;
};
struct Write {  // answered by Written or WriteFailed
  ConnId conn;
  Frame frame;
  Chunk chunk;  // for Frame::Audio
};
struct Drop {  // gives the connection up at once, whatever it is doing; nothing of it is reported afterwards
  ConnId conn;
};
struct Log {  // one diagnostic line
  std::string text;
};
}  // namespace act
using Action = std::variant<act::Reply, act::State, act::Transcript, act::OpenMic, act::ReleaseMic, act::Open,
                            act::Write, act::Drop, act::Log>;
using Actions = std::vector<Action>;

class Switchboard {
 public:
  explicit Switchboard(SwitchboardTimings timings = {}) : timings_(timings) {}

  Actions on(const Event& event, Clock::time_point now);
  // When the switchboard next wants a Tick; nullopt when nothing waits.
  std::optional<Clock::time_point> next_deadline() const;
  // The invariants that the state itself shows; says what is wrong, if anything.
  std::optional<std::string> check() const;

  void set_timings(SwitchboardTimings timings) { timings_ = timings; }
  const SwitchboardTimings& timings() const { return timings_; }

  // Views for the commands and the tests.
  bool running() const { return held_.has_value(); }                      // VT_RUNNING
  SessionId session_id() const { return last_session_; }                  // VT_SESSION_ID
  ConnId conn_id() const { return last_conn_; }                           // VT_CONN_ID
  std::optional<ConnId> warm() const { return warm_; }                    // vt_warm_conn_slot
  std::size_t dictations() const { return dictations_.size(); }           // not yet ended
  std::size_t connections() const { return connections_.size(); }         // not yet dropped
  bool idle() const { return dictations_.empty() && connections_.empty(); }
  // The dictations connection `id` carries now, oldest first, a replay's included while it waits out its backoff
  // or its connect; empty for a connection that is gone.
  std::vector<SessionId> carried(ConnId id) const;

 private:
  struct Dictation {
    SessionId id = 0;
    std::uint64_t ticket = 0;
    std::string lang;
    Credentials credentials;
    bool held = true;
    bool mic_open = false;
    bool answered_press = false;  // its start's reply went out
    bool listening = false;       // "listening" reported
    bool early_stop = false;      // released before it was listening: "stopped" reported at once
    bool on_connection = false;   // it has been on an open connection
    std::vector<Chunk> audio;
    ConnId conn = 0;  // 0 while waiting for a connection of a replay
    int connections = 0;
    std::size_t sent = 0;     // chunks written on its connection
    int end_written = 0;      // 0 nothing, 1 the silence, 2 the finalize too
    Clock::time_point finalized_at{};
    Clock::time_point pressed_at{};
    std::optional<Clock::time_point> released_at;
    std::string final_text;      // what went out as final text, for a replay to skip
    std::size_t replay_skip = 0;  // bytes of final text a replay still repeats
    std::string cause;            // the latest loss
  };

  struct Connection {
    enum class Phase { Backoff, Connecting, Configuring, Open };
    ConnId id;
    std::string lang;
    Credentials credentials;
    Phase phase = Phase::Connecting;
    bool replay = false;           // opened for dictations moved off a lost connection
    std::deque<SessionId> queue;   // its dictations not yet answered, in order
    Clock::time_point due{};       // Backoff: when to open; Connecting: the connect limit
    std::optional<Frame> writing;  // the frame in flight
    SessionId writing_for = 0;
    Clock::time_point write_due{};
    bool closing = false;
    bool end_of_audio = false;
    bool close_sent = false;
    Clock::time_point close_due{};
    Clock::time_point started{};  // when it opened: the grid of its keepalive ticks
    Clock::time_point next_tick{};
    Clock::time_point expiry{};
  };

  void press(const ev::Press& e, Clock::time_point now, Actions& out);
  void release(Clock::time_point now, Actions& out);
  void mic_opened(SessionId id, Clock::time_point now, Actions& out);
  void mic_failed(const ev::MicFailed& e, Clock::time_point now, Actions& out);
  void connected(ConnId id, Clock::time_point now, Actions& out);
  void open_failed(ConnId id, const std::string& message, Clock::time_point now, Actions& out);
  void written(ConnId id, Clock::time_point now, Actions& out);
  void message(const ev::Message& e, Clock::time_point now, Actions& out);
  void closed(const ev::Closed& e, Clock::time_point now, Actions& out);
  void tick(bool live, Clock::time_point now, Actions& out);

  ConnId new_connection(const std::string& lang, const Credentials& credentials);
  void start_connecting(Connection& c, Clock::time_point now, Actions& out);
  void opened(Connection& c, Clock::time_point now, Actions& out);
  void pump(Connection& c, Clock::time_point now, Actions& out);
  void write(Connection& c, Frame frame, SessionId session, Chunk chunk, Clock::time_point now, Actions& out);
  void shut_down(Connection& c, Clock::time_point now, Actions& out);
  void lose(ConnId id, const std::string& cause, Clock::time_point now, Actions& out);
  void drop(ConnId id, Actions& out);
  void replay(std::vector<SessionId> ids, Clock::time_point now);
  void answer(Dictation& d, Clock::time_point now, Actions& out);
  void fail(SessionId id, const std::string& message, Clock::time_point now, Actions& out);
  void end(SessionId id, Clock::time_point now, Actions& out);
  void stop_capture(Dictation& d, Actions& out);
  void transcript(Dictation& d, std::string text, bool is_final, const std::optional<std::string>& language,
                  Actions& out);
  bool in_use(const Connection& c) const;
  bool attached(const Connection& c) const;

  SwitchboardTimings timings_;
  std::map<SessionId, Dictation> dictations_;
  std::map<ConnId, Connection> connections_;
  std::optional<SessionId> held_;
  std::optional<ConnId> warm_;
  SessionId last_session_ = 0;
  ConnId last_conn_ = 0;
};

}  // namespace voice_typing
