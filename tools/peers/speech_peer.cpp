/*
 * Plays a speech service over WebSocket, driven by a script. After the upgrade, a read loop
 * records each message in the connection's Conn and hands text and audio to handlers, which fire
 * matching script rules or fall back to default answers. Rule actions and pushed actions both go
 * through run(), and writes reach the socket through the Link. A push runs in a coroutine beside
 * the read loop, so the Link's lock keeps their writes apart. Conn itself has no lock and relies
 * on all coroutines sharing one single-threaded io_context.
 */
#include "speech_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "demo_transcript.hpp"
#include "frame_tap.hpp"
#include "speech_faults.hpp"
#include "util/async_mutex.hpp"
#include "util/base64.hpp"

namespace peers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

// Audio of 16-bit mono PCM at 16 kHz: 32 bytes a millisecond.
constexpr std::uint64_t kBytesPerMs = 32;

// Triggers of script rules.
constexpr std::string_view kStart = "start";
// Checked on each binary message, against the total number of bytes received so far.
constexpr std::string_view kAudio = "audio";
constexpr std::string_view kKeepalive = "keepalive";
constexpr std::string_view kFinalize = "finalize";
// Fired by an empty text message that arrives after the start message.
constexpr std::string_view kEnd = "end";

// Writes to one client connection; one write at a time.
struct Link {
  virtual ~Link() = default;
  virtual asio::awaitable<bool> text(std::string payload) = 0;
  virtual asio::awaitable<void> close_frame() = 0;
  virtual asio::awaitable<void> fault(const json& action) = 0;
  // Takes no write lock, so it can cut the connection while a write is still under way.
  virtual void drop() = 0;
  // A Beast stream allows one write operation at a time, and the read loop and a push may both
  // want to write. Held until the whole operation completes.
  util::AsyncMutex write_lock;
  json answered_close = nullptr;  // the client's answer to a Close frame of ours
};

// One body for plain and TLS streams. It refers to the WebSocket stream in serve_stream's
// coroutine frame, so it must not be used once that frame is gone.
template <class Ws>
struct LinkOf final : Link {
  explicit LinkOf(Ws& w) : ws(w) {}
  asio::awaitable<bool> text(std::string payload) override {
    co_await write_lock.lock();
    // The lock was already taken by the co_await above; the guard adopts it and only releases it,
    // on errors as well.
    std::lock_guard held(write_lock, std::adopt_lock);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }
  asio::awaitable<void> close_frame() override {
    co_await write_lock.lock();
    std::lock_guard held(write_lock, std::adopt_lock);
    auto [ec] = co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    // async_close succeeds after the client's own Close frame has been read, so reason() now holds
    // the client's code.
    if (!ec) answered_close = close_record(ws.reason());
  }
  asio::awaitable<void> fault(const json& action) override {
    co_await write_lock.lock();
    std::lock_guard held(write_lock, std::adopt_lock);
    if (auto answer = co_await stage_fault(ws, action); !answer.is_null()) answered_close = std::move(answer);
  }
  void drop() override { beast::get_lowest_layer(ws).close(); }
  Ws& ws;
};

// Record and script state of one upgraded connection. The peer keeps it after the connection ends,
// so "record" can still report it.
struct Conn {
  json frames = json::array();
  bool closed = false;
  json client_close = nullptr;  // the client's Close frame, whoever began the closing handshake
  bool stalled = false;
  bool started = false;
  std::uint64_t audio_bytes = 0;
  json rules = json::array();
  // Parallel to rules, one flag for each, so a rule runs at most once per connection.
  std::vector<bool> fired;
  json pending = json::array();  // the non-final tokens last sent
  // Reset when the read loop ends. Coroutines that outlive the connection must test it before
  // every use.
  std::shared_ptr<Link> link;
  std::size_t demo_next = 0;  // the next word of the demo transcript
};

// Built outside coroutines: g++ 12 cannot keep braced JSON temporaries across a suspension.
std::string tokens_message(const json& tokens) { return json{{"tokens", tokens}}.dump(); }
std::string finished_message() { return json{{"tokens", json::array()}, {"finished", true}}.dump(); }

class SpeechPeer final : public Peer {
 public:
  SpeechPeer(asio::io_context& io, const std::optional<std::string>& demo_file) : io_(io) {
    if (demo_file) demo_ = DemoTranscript::load(*demo_file);
  }

  Admission admit() override {
    ++admitted_;
    // A refused upgrade is answered once its request has been read, and counted there.
    if (mode_count_ == 0 || mode_ == "reject") return Admission::Serve;
    // A negative count is left alone and so never runs out. With mode "drop" and count 2, two
    // connections are dropped, the count reaches 0 and the third is served.
    if (mode_count_ > 0) --mode_count_;
    if (mode_ == "drop") return Admission::Drop;
    if (mode_ == "hang") return Admission::Hang;
    return Admission::Serve;
  }

  asio::awaitable<void> serve(PlainStream& s) override { co_await serve_stream(s); }
  asio::awaitable<void> serve(TlsStream& s) override { co_await serve_stream(s); }

  json control(const json& cmd) override {
    const std::string name = cmd.value("cmd", "");
    if (name == "script") {
      // Either key may be sent alone and leaves the other setting unchanged. Open connections keep
      // the rules they copied when they were accepted.
      if (cmd.contains("rules")) rules_ = cmd["rules"];
      if (cmd.contains("connections")) per_connection_ = cmd["connections"];
      return {{"ok", true}};
    }
    if (name == "accept") {
      mode_ = cmd.value("mode", "ok");
      // Without a count the mode holds until the next "accept" command.
      mode_count_ = cmd.value("count", -1);
      reject_status_ = cmd.value("status", 503);
      if (mode_ == "ok") mode_count_ = 0;
      return {{"ok", true}};
    }
    if (name == "record") {
      json list = json::array();
      // Listed in the order of their upgrades, so a position here is the index "push" takes as
      // "conn". "admitted" can be larger than the list, since dropped, hanging and refused
      // connections are counted too.
      for (const auto& c : conns_)
        list.push_back({{"frames", c->frames},
                        {"closed", c->closed},
                        {"audio_bytes", c->audio_bytes},
                        {"client_close", c->client_close}});
      return {{"ok", true}, {"connections", list}, {"admitted", admitted_}};
    }
    if (name == "words") {
      finalize_word_ = cmd.value("text", "");
      return {{"ok", true}};
    }
    if (name == "push") {
      if (conns_.empty()) return {{"ok", false}, {"error", "no connection"}};
      // The newest connection is the default; "latest_with" overrides an explicit "conn".
      auto i = cmd.value("conn", static_cast<int>(conns_.size()) - 1);
      if (cmd.contains("latest_with")) i = latest_with(cmd["latest_with"].get<std::string>());
      if (i < 0 || i >= static_cast<int>(conns_.size())) return {{"ok", false}, {"error", "no such connection"}};
      auto conn = conns_[static_cast<std::size_t>(i)];
      // Runs beside the read loop, so the answer below does not wait for the actions to finish.
      // The coroutine holds its own share of conn.
      asio::co_spawn(io_, run(conn, cmd.value("do", json::array())), asio::detached);
      // Which connection it was: its index and its start message, so the caller can tell whose it is.
      json start = nullptr;
      if (!conn->frames.empty() && conn->frames[0].value("type", "") == "text") start = conn->frames[0]["text"];
      return {{"ok", true}, {"conn", i}, {"start", start}};
    }
    return {{"ok", false}, {"error", fmt::format("unknown command \"{}\"", name)}};
  }

 private:
  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& s) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read here rather than by the WebSocket accept, so that it can be
    // refused with an ordinary HTTP response.
    auto [ec, n] = co_await http::async_read(s, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    // Decided before the count goes down, so that with a count of 1 this request is still refused
    // and the next one is not.
    const bool reject = mode_ == "reject" && mode_count_ != 0;
    if (reject && mode_count_ > 0) --mode_count_;
    if (reject || req.target() != "/transcribe-websocket" || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{reject ? static_cast<http::status>(reject_status_) : http::status::not_found,
                                            11};
      res.body() = reject ? "unavailable" : "not found";
      res.prepare_payload();
      co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    websocket::stream<FrameTap<Stream>> ws(s);
    // 16 MiB; Beast fails the read of a larger message, which ends the loop below.
    ws.read_message_max(16 << 20);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;

    auto conn = std::make_shared<Conn>();
    const std::size_t index = conns_.size();
    // Taken before conn is added, index is this connection's own position. With two entries in
    // "connections", the first two clients get those and the third, at index 2, gets the common
    // rules. Refused requests do not use up an entry.
    conn->rules = index < per_connection_.size() ? per_connection_[index] : rules_;
    conn->fired.assign(conn->rules.size(), false);
    auto link = std::make_shared<LinkOf<websocket::stream<FrameTap<Stream>>>>(ws);
    conn->link = link;
    conns_.push_back(conn);

    for (;;) {
      // Tested between reads. A stall pushed while a read is pending takes effect after that
      // message has been handled.
      if (conn->stalled) {
        // Reads nothing more and answers nothing; the connection stays open until the client drops it.
        asio::steady_timer forever(io_, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      beast::flat_buffer frame;
      auto [rec, rn] = co_await ws.async_read(frame, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      // Reported when the client's Close frame was read. A connection that merely breaks gives
      // another error and leaves no close entry among the frames.
      if (rec == websocket::error::closed) {
        conn->client_close = close_record(ws.reason());
        conn->frames.push_back(conn->client_close);
      }
      if (rec) break;
      std::string data = beast::buffers_to_string(frame.data());
      // Audio is stored as base64 because a JSON string must be valid UTF-8 and dump() would throw
      // on arbitrary bytes.
      json record = ws.got_text() ? json{{"type", "text"}, {"text", data}}
                                  : json{{"type", "binary"}, {"size", data.size()}, {"b64", util::base64_encode(data)}};
      // The service expects every message in one frame.
      if (const int fragments = ws.next_layer().counter().take_message(); fragments > 1)
        record["fragments"] = fragments;
      conn->frames.push_back(std::move(record));
      if (ws.got_text()) {
        co_await on_text(conn, data);
      } else {
        // Added before the rules are checked, so the message that reaches a rule's threshold also
        // fires it.
        conn->audio_bytes += data.size();
        co_await on_audio(conn);
      }
    }
    conn->closed = true;
    // When this side began the closing handshake, the client's reply was read inside async_close
    // and not by the loop above, so it is fetched from the link.
    if (!link->answered_close.is_null()) conn->client_close = link->answered_close;
    // Comes before the lock below: later sends find no link and write nothing, while a write in
    // progress still uses the stream in this frame and has to be waited for.
    conn->link.reset();
    co_await link->write_lock.lock();  // let a pushed write finish before the stream goes away
    link->write_lock.unlock();
  }

  asio::awaitable<void> on_text(std::shared_ptr<Conn> conn, const std::string& text) {
    // The first text message counts as the start message whatever it holds, even if it is empty.
    if (!conn->started) {
      conn->started = true;
      co_await fire(conn, kStart, nullptr);
      co_return;
    }
    if (text.empty()) {
      // The default ending is used when the script has no "end" rule: pending tokens made final,
      // the finished message, then a Close frame, in that order.
      if (!co_await fire(conn, kEnd, nullptr)) {
        co_await finalize_pending(conn, false);
        std::string finished = finished_message();
        co_await send(conn, std::move(finished));
        if (conn->link) co_await conn->link->close_frame();
      }
      co_return;
    }
    // Text that is not a JSON object gets an empty type, and so is recorded but not answered.
    const auto msg = json::parse(text, nullptr, false);
    const std::string type = msg.is_object() ? msg.value("type", "") : "";
    if (type == "keepalive") co_await fire(conn, kKeepalive, nullptr);
    if (type == "finalize" && !co_await fire(conn, kFinalize, nullptr)) co_await finalize_pending(conn, true);
  }

  asio::awaitable<void> on_audio(std::shared_ptr<Conn> conn) {
    // A rule with "bytes" 6400 fires once 200 ms of audio has arrived, as 6400 / 32 is 200. One
    // without "bytes" fires on the first binary message.
    co_await fire(conn, kAudio, [&](const json& rule) { return conn->audio_bytes >= rule.value("bytes", 0ull); });
    if (demo_) co_await play_demo(conn);
  }

  // Runs the not yet fired rules of that trigger; false when the script has no rule for it at all.
  template <class Pred>
  asio::awaitable<bool> fire(std::shared_ptr<Conn> conn, std::string_view on, Pred pred) {
    bool any = false;
    for (std::size_t i = 0; i < conn->rules.size(); ++i) {
      const auto& rule = conn->rules[i];
      if (rule.value("on", "") != on) continue;
      // Set before the fired check, so a rule that has already run still counts and keeps the
      // caller from giving its default answer.
      any = true;
      if (conn->fired[i]) continue;
      // A nullptr predicate means the trigger alone is enough; the test is then not compiled in.
      if constexpr (!std::is_same_v<Pred, std::nullptr_t>)
        if (!pred(rule)) continue;
      conn->fired[i] = true;
      // Awaited from the read loop, so a "wait_ms" in the rule also delays reading the client's
      // next message.
      co_await run(conn, rule.value("do", json::array()));
    }
    co_return any;
  }

  // Every pending token made final, then the "<fin>" marker when asked for.
  asio::awaitable<void> finalize_pending(std::shared_ptr<Conn> conn, bool marker) {
    json tokens = json::array();
    // Works on copies; pending is emptied by send(), which finds no non-final token in the
    // message. With "hel" pending, the word "ok" and the marker wanted, the tokens sent are "hel",
    // "ok", "<fin>", all final.
    for (auto t : conn->pending) {
      t["is_final"] = true;
      tokens.push_back(t);
    }
    if (marker && !finalize_word_.empty())
      tokens.push_back({{"text", finalize_word_}, {"is_final", true}});
    if (marker) tokens.push_back({{"text", "<fin>"}, {"is_final", true}});
    std::string text = tokens_message(tokens);
    // Nothing to send happens only without the marker, when no token was pending.
    if (!tokens.empty()) co_await send(conn, std::move(text));
  }

  // Token messages pass through here, scripted or default, so that pending matches what the client
  // was last told.
  asio::awaitable<void> send(std::shared_ptr<Conn> conn, std::string text) {
    const auto msg = json::parse(text, nullptr, false);
    if (msg.is_object() && msg.contains("tokens") && msg["tokens"].is_array()) {
      // Each token message replaces the pending list instead of adding to it: three non-final
      // tokens followed by a message with one leave one. A message without a token array changes
      // nothing.
      conn->pending = json::array();
      for (const auto& t : msg["tokens"])
        if (t.is_object() && !t.value("is_final", false)) conn->pending.push_back(t);
    }
    if (conn->link) co_await conn->link->text(std::move(text));
  }

  // Takes both arguments by value, since a pushed run can outlast the command it came from. The
  // keys of one action are handled in the fixed order below, not as written: with "wait_ms" and
  // "send" together, the send comes first. To wait first, use two actions.
  asio::awaitable<void> run(std::shared_ptr<Conn> conn, json actions) {
    for (const auto& a : actions) {
      if (a.contains("send")) {
        // A string goes out exactly as given, so a script can send text that is not valid JSON;
        // other values are serialised.
        std::string text = a["send"].is_string() ? a["send"].get<std::string>() : a["send"].dump();
        co_await send(conn, std::move(text));
      }
      if (a.contains("tokens")) {
        std::string text = tokens_message(a["tokens"]);
        co_await send(conn, std::move(text));
      }
      if (a.contains("wait_ms")) {
        asio::steady_timer t(io_, std::chrono::milliseconds(a["wait_ms"].get<int>()));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Sets the flag for the read loop and nothing more; the remaining actions still run and may
      // write.
      if (a.value("stall", false)) conn->stalled = true;
      const std::string close = a.value("close", "");
      // The link is tested at each use because the connection may have ended during an earlier
      // wait or write.
      if (close == "frame" && conn->link) co_await conn->link->close_frame();
      if (close == "tcp" && conn->link) conn->link->drop();
      if (is_fault(a) && conn->link) co_await conn->link->fault(a);
    }
  }

  asio::awaitable<void> play_demo(std::shared_ptr<Conn> conn) {
    // Playback follows the audio received, not the clock: 6400 bytes put it at 200 ms. The
    // position is kept in the Conn, so each client starts at the first word.
    auto due = demo_->due(conn->audio_bytes / kBytesPerMs, conn->demo_next);
    for (auto& text : due) co_await send(conn, std::move(text));
  }

  // The latest connection whose start message holds `text`; -1 when none does.
  int latest_with(const std::string& text) const {
    // Searches from the newest back. The index is signed so that the loop can pass 0 and stop.
    for (auto i = static_cast<int>(conns_.size()) - 1; i >= 0; --i) {
      const auto& frames = conns_[static_cast<std::size_t>(i)]->frames;
      if (!frames.empty() && frames[0].value("type", "") == "text" &&
          frames[0].value("text", "").find(text) != std::string::npos)
        return i;
    }
    return -1;
  }

  asio::io_context& io_;
  json rules_ = json::array();
  json per_connection_ = json::array();
  std::string mode_ = "ok";
  int mode_count_ = 0;  // connections left in that mode; negative: all of them
  std::string finalize_word_;  // the final word before the "<fin>" of a default finalize answer ("words")
  int reject_status_ = 503;  // the answer to an upgrade refused by `accept` mode "reject"
  std::uint64_t admitted_ = 0;  // TCP connections accepted, whatever became of them
  // Entries are added at the upgrade and not removed, so the indexes given to the controller stay
  // valid.
  std::vector<std::shared_ptr<Conn>> conns_;

  // Set when a demo file was given; its presence alone turns playback on, in addition to any audio
  // rules.
  std::optional<DemoTranscript> demo_;
};

}  // namespace

std::unique_ptr<Peer> make_speech_peer(asio::io_context& io, const std::optional<std::string>& demo_file) {
  return std::make_unique<SpeechPeer>(io, demo_file);
}

}  // namespace peers
