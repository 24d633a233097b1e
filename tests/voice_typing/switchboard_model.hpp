#pragma once
// A fake world around a switchboard, shared by the model test and the fuzz target. It answers the switchboard's
// actions the way the driver, the microphone and a speech service could: microphone opens, connects, one write
// in flight per connection, a service per connection that counts the finalize frames it took unanswered and may
// answer with words, "<fin>", an error, garbage or a close. Time only moves forward, and never past
// `next_deadline()` without a Tick there. After every event the switchboard's `check()` and the audit run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "voice_typing/switchboard.hpp"
#include "voice_typing/switchboard_audit.hpp"

namespace voice_typing::model {

using namespace std::chrono_literals;

// Where the world's choices come from: a seeded generator, or a fuzzer's bytes.
class Choices {
 public:
  virtual ~Choices() = default;
  // A number below `n` (n > 0).
  virtual std::uint32_t below(std::uint32_t n) = 0;
  virtual bool exhausted() const = 0;
};

class Seeded final : public Choices {
 public:
  explicit Seeded(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t n) override { return static_cast<std::uint32_t>(rng_() % n); }
  bool exhausted() const override { return false; }

 private:
  std::mt19937_64 rng_;
};

class Bytes final : public Choices {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t below(std::uint32_t n) override { return at_ < size_ ? data_[at_++] % n : 0; }
  bool exhausted() const override { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One connection as the driver and its speech service see it.
struct Service {
  bool connecting = true;
  bool configured = false;   // the start message reached it
  bool closed = false;       // its reading half ended
  bool close_frame = false;  // our Close frame reached it: it closes its side
  std::optional<act::Write> writing;
  int unanswered = 0;  // finalize frames it took and has not answered with "<fin>"
  std::vector<Frame> frames;  // what it took, in order
  std::vector<Chunk> audio;
  // How a scripted service misbehaves when the world settles.
  bool refuse = false;   // its connect fails
  bool stalled = false;  // it stopped reading: no write completes
  bool mute = false;     // it never answers a finalize
};

// What a sound world answers when it settles: each item says whether that kind of wait is answered.
struct Policy {
  bool connect = true;
  bool write = true;
  bool answer = true;  // "<fin>" for every finalize taken
  bool close = true;   // the service's close after our Close frame
};

inline std::string frame_name(Frame f) {
  switch (f) {
    case Frame::Config: return "config";
    case Frame::Audio: return "audio";
    case Frame::Silence: return "silence";
    case Frame::Finalize: return "finalize";
    case Frame::Keepalive: return "keepalive";
    case Frame::EndOfAudio: return "end-of-audio";
    case Frame::Close: return "close";
  }
  return "?";
}

inline std::string describe(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Press>) return fmt::format("Press(ticket {}, {})", e.ticket, e.lang);
        if constexpr (std::is_same_v<E, ev::Release>) return "Release";
        if constexpr (std::is_same_v<E, ev::MicOpened>) return fmt::format("MicOpened({})", e.session);
        if constexpr (std::is_same_v<E, ev::MicFailed>) return fmt::format("MicFailed({})", e.session);
        if constexpr (std::is_same_v<E, ev::Audio>) return fmt::format("Audio({})", e.session);
        if constexpr (std::is_same_v<E, ev::Connected>) return fmt::format("Connected({})", e.conn);
        if constexpr (std::is_same_v<E, ev::ConnectFailed>) return fmt::format("ConnectFailed({})", e.conn);
        if constexpr (std::is_same_v<E, ev::Written>) return fmt::format("Written({})", e.conn);
        if constexpr (std::is_same_v<E, ev::WriteFailed>) return fmt::format("WriteFailed({})", e.conn);
        if constexpr (std::is_same_v<E, ev::Message>) return fmt::format("Message({}, {})", e.conn, e.text);
        if constexpr (std::is_same_v<E, ev::Closed>)
          return fmt::format("Closed({}{})", e.conn, e.error ? ", " + *e.error : "");
        if constexpr (std::is_same_v<E, ev::Tick>) return e.live_transcription_running ? "Tick(live)" : "Tick";
      },
      event);
}

inline std::string describe(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, act::Reply>)
          return fmt::format("Reply({}, {})", a.ticket, a.error.value_or("null"));
        if constexpr (std::is_same_v<A, act::State>)
          return fmt::format("State({} {}{})", a.session, a.state, a.message ? ": " + *a.message : "");
        if constexpr (std::is_same_v<A, act::Transcript>)
          return fmt::format("Transcript({} {} {})", a.event.session_id, a.event.is_final ? "final" : "partial",
                             a.event.text);
        if constexpr (std::is_same_v<A, act::OpenMic>) return fmt::format("OpenMic({})", a.session);
        if constexpr (std::is_same_v<A, act::ReleaseMic>) return fmt::format("ReleaseMic({})", a.session);
        if constexpr (std::is_same_v<A, act::Open>) return fmt::format("Open({}, {})", a.conn, a.lang);
        if constexpr (std::is_same_v<A, act::Write>) return fmt::format("Write({}, {})", a.conn, frame_name(a.frame));
        if constexpr (std::is_same_v<A, act::Drop>) return fmt::format("Drop({})", a.conn);
        if constexpr (std::is_same_v<A, act::Log>) return a.text;
      },
      action);
}

class Harness {
 public:
  explicit Harness(SwitchboardTimings timings = {}) : board(timings), audit(timings) {}

  Switchboard board;
  SwitchboardAudit audit;
  const Clock::time_point start = Clock::time_point{} + 1h;
  Clock::time_point now = start;
  std::map<SessionId, bool> mics;  // opened (true) or still opening (false); a released one is gone
  std::map<ConnId, Service> services;
  std::map<ConnId, Service> gone;  // dropped, or whose connect failed
  Service fresh;                   // what a new connection's service is like
  std::map<SessionId, std::vector<Chunk>> spoken;  // the chunks each microphone delivered
  std::vector<std::pair<Clock::time_point, Action>> history;
  // The world's, `check()`'s and the audit's, in the order found.
  std::vector<std::string> problems;
  bool tracing = false;
  std::vector<std::string> trace;
  std::uint64_t events = 0;

  Actions feed(const Event& event) {
    before(event);
    Actions out = board.on(event, now);
    ++events;
    if (tracing) {
      std::string line = fmt::format("{:10.3f}s {} ->", std::chrono::duration<double>(now - start).count(),
                                     describe(event));
      for (const auto& a : out) line += " " + describe(a) + ";";
      trace.push_back(std::move(line));
    }
    for (const auto& a : out) {
      after(a);
      history.emplace_back(now, a);
    }
    audit.record(event, out, now, board);
    if (auto p = board.check()) problems.push_back("check: " + *p);
    for (; audited_ < audit.problems().size(); ++audited_) problems.push_back(audit.problems()[audited_]);
    return out;
  }

  // Moves time on by `d`, with a Tick at every deadline that falls due on the way.
  void advance(Clock::duration d, bool live = false) {
    const auto target = now + d;
    int stuck = 0;
    while (problems.empty()) {
      const auto due = board.next_deadline();
      if (!due || *due > target) break;
      now = std::max(now, *due);
      feed(ev::Tick{live});
      const auto next = board.next_deadline();
      stuck = next && *next <= now ? stuck + 1 : 0;
      if (stuck > 2) problems.push_back("a deadline stays due after three Ticks at it");
    }
    now = std::max(now, target);
  }

  // One random move of the world, after a random pause.
  void step(Choices& ch) {
    const auto d = pause(ch);
    advance(d, ch.below(8) == 0);
    if (!problems.empty()) return;
    enum Move { Press, Release, Mic, Speech, Connect, Write, Say, Close, Hangup, Wait, Tick };
    std::vector<Move> moves{Release, Tick};
    const auto add = [&](Move m, bool enabled, int weight) {
      for (int i = 0; enabled && i < weight; ++i) moves.push_back(m);
    };
    add(Wait, ch.below(4) == 0, 1);
    add(Press, presses_ < 3, 1);
    add(Mic, any_mic(false), 1);
    add(Speech, any_mic(true), 3);
    add(Connect, any([](const Service& s) { return s.connecting; }), 3);
    add(Write, any([](const Service& s) { return s.writing.has_value(); }), 8);
    add(Say, any(speaking), 2);
    add(Close, any(closing), 3);
    add(Hangup, any(speaking) && ch.below(3) == 0, 1);
    switch (moves[ch.below(static_cast<std::uint32_t>(moves.size()))]) {
      case Press:
        feed(ev::Press{++presses_, ch.below(3) == 0 ? "en-US" : "multi", Credentials{std::nullopt, "key"}, {}});
        break;
      case Release:
        feed(ev::Release{});
        break;
      case Mic: {
        // One device thread opens the microphones in the order asked.
        const SessionId s = std::ranges::find(mics, false, [](const auto& kv) { return kv.second; })->first;
        if (ch.below(10) == 0)
          feed(ev::MicFailed{s, "No microphone found"});
        else
          feed(ev::MicOpened{s});
        break;
      }
      case Speech:
        speak(pick_open_mic(ch));
        break;
      case Connect: {
        const ConnId c = pick(ch, [](const Service& s) { return s.connecting; });
        if (ch.below(8) == 0)
          feed(ev::ConnectFailed{c, ch.below(2) ? "Soniox WS connect: Connection refused" : "token fetch: timed out"});
        else
          feed(ev::Connected{c});
        break;
      }
      case Write: {
        const ConnId c = pick(ch, [](const Service& s) { return s.writing.has_value(); });
        if (ch.below(20) == 0)
          feed(ev::WriteFailed{c, "Broken pipe"});
        else
          feed(ev::Written{c});
        break;
      }
      case Say: {
        const ConnId c = pick(ch, speaking);
        feed(ev::Message{c, message(services.at(c), ch)});
        break;
      }
      case Close:
        feed(ev::Closed{pick(ch, closing), std::nullopt});
        break;
      case Hangup: {
        const ConnId c = pick(ch, speaking);
        feed(ev::Closed{c, ch.below(2) ? std::nullopt : std::optional<std::string>("Connection reset by peer")});
        break;
      }
      case Wait:
        if (const auto due = board.next_deadline()) advance(std::max(*due - now, Clock::duration{}), ch.below(8) == 0);
        break;
      case Tick:
        feed(ev::Tick{ch.below(8) == 0});
        break;
    }
  }

  // Answers one outstanding wait as `p` allows, without moving time; false when none is left.
  bool answer_one(const Policy& p = {}) {
    for (const auto& [s, opened] : mics)
      if (!opened) return feed(ev::MicOpened{s}), true;
    for (auto& [c, s] : services) {
      if (p.connect && s.connecting && s.refuse)
        return feed(ev::ConnectFailed{c, "Soniox WS connect: Connection refused"}), true;
      if (p.connect && s.connecting) return feed(ev::Connected{c}), true;
      if (p.write && s.writing && !s.stalled) return feed(ev::Written{c}), true;
      if (p.answer && s.configured && !s.closed && s.unanswered > 0 && !s.mute) return fin(c), true;
      if (p.close && s.close_frame && !s.closed) return feed(ev::Closed{c, std::nullopt}), true;
    }
    return false;
  }

  void settle(const Policy& p = {}) {
    for (int i = 0; i < 100'000 && problems.empty() && answer_one(p); ++i) {
    }
  }

  // Time passes in small steps while the world answers as `p` allows.
  void run_for(Clock::duration d, const Policy& p = {}) {
    const auto end = now + d;
    settle(p);
    while (now < end && problems.empty()) {
      advance(std::min<Clock::duration>(100ms, end - now));
      settle(p);
    }
  }

  // Releases the held dictation and answers everything until the switchboard is idle; then the final checks.
  void drain() {
    if (board.running()) feed(ev::Release{});
    for (int i = 0; i < 100'000 && problems.empty() && !board.idle(); ++i) {
      if (answer_one()) continue;
      const auto due = board.next_deadline();
      if (!due) {
        problems.push_back("not idle, with nothing to answer and no deadline");
        break;
      }
      advance(std::max(*due - now, Clock::duration{}));
    }
    audit.finish(board);
    for (; audited_ < audit.problems().size(); ++audited_) problems.push_back(audit.problems()[audited_]);
  }

  // Scripting: a press (its session, 0 when refused), chunks from a microphone, words and answers of a service.
  SessionId press(const std::string& lang = "multi") {
    for (const auto& a : feed(ev::Press{++presses_, lang, Credentials{std::nullopt, "key"}, {}}))
      if (const auto* s = std::get_if<act::State>(&a); s && s->state == "starting") return s->session;
    return 0;
  }
  void release() { feed(ev::Release{}); }
  void speak(SessionId s) {
    auto chunk = std::make_shared<const AudioChunk>(8, static_cast<std::uint8_t>(spoken[s].size()));
    spoken[s].push_back(chunk);
    feed(ev::Audio{s, std::move(chunk)});
  }
  void say(ConnId c, const std::string& text, bool is_final = true) {
    feed(ev::Message{c, nlohmann::json{{"tokens", {{{"text", text}, {"is_final", is_final}}}}}.dump()});
  }
  void fin(ConnId c) {
    if (auto it = services.find(c); it != services.end() && it->second.unanswered > 0) --it->second.unanswered;
    say(c, "<fin>");
  }

  // Reading what happened.
  template <class A>
  std::vector<std::pair<Clock::time_point, A>> all() const {
    std::vector<std::pair<Clock::time_point, A>> out;
    for (const auto& [t, a] : history)
      if (const auto* x = std::get_if<A>(&a)) out.emplace_back(t, *x);
    return out;
  }
  const Service& wire(ConnId c) const { return services.contains(c) ? services.at(c) : gone.at(c); }
  ConnId last_open() const {
    const auto opens = all<act::Open>();
    return opens.empty() ? 0 : opens.back().second.conn;
  }
  std::string words(SessionId s) const {
    std::string out;
    for (const auto& [t, a] : all<act::Transcript>())
      if (a.event.session_id == s && a.event.is_final) out += a.event.text;
    return out;
  }
  std::optional<Clock::time_point> ended_at(SessionId s) const {
    std::optional<Clock::time_point> at;
    for (const auto& [t, a] : all<act::State>())
      if (a.session == s && (a.state == "stopped" || a.state == "error")) at = t;
    return at;
  }

 private:
  static bool speaking(const Service& s) { return !s.connecting && s.configured && !s.closed; }
  static bool closing(const Service& s) { return s.close_frame && !s.closed; }

  void before(const Event& event) {
    if (const auto* w = std::get_if<ev::Written>(&event)) {
      auto& s = services.at(w->conn);
      const auto frame = s.writing->frame;
      s.frames.push_back(frame);
      if (frame == Frame::Config) s.configured = true;
      if (frame == Frame::Audio) s.audio.push_back(s.writing->chunk);
      if (frame == Frame::Finalize) ++s.unanswered;
      if (frame == Frame::Close) s.close_frame = true;
      s.writing.reset();
    }
    if (const auto* w = std::get_if<ev::WriteFailed>(&event)) services.at(w->conn).writing.reset();
    if (const auto* c = std::get_if<ev::Connected>(&event)) services.at(c->conn).connecting = false;
    // The attempt is over: nothing of it can be reported any more.
    if (const auto* c = std::get_if<ev::ConnectFailed>(&event)) bury(c->conn);
    if (const auto* c = std::get_if<ev::Closed>(&event)) services.at(c->conn).closed = true;
    if (const auto* m = std::get_if<ev::MicOpened>(&event)) {
      if (released_early_.erase(m->session))
        mics.erase(m->session);
      else
        mics[m->session] = true;
    }
    if (const auto* m = std::get_if<ev::MicFailed>(&event)) mics.erase(m->session);
  }

  void after(const Action& action) {
    if (const auto* m = std::get_if<act::OpenMic>(&action)) {
      if (mics.contains(m->session)) problems.push_back(fmt::format("microphone {} opened twice", m->session));
      mics[m->session] = false;
    }
    // The device thread releases in order after the open, which is still reported.
    if (const auto* m = std::get_if<act::ReleaseMic>(&action); m && mics.contains(m->session)) {
      if (!mics[m->session]) released_early_.insert(m->session);
      if (mics[m->session]) mics.erase(m->session);
    }
    if (const auto* o = std::get_if<act::Open>(&action)) services[o->conn] = fresh;
    if (const auto* w = std::get_if<act::Write>(&action)) {
      if (auto it = services.find(w->conn); it != services.end() && !it->second.connecting && !it->second.writing)
        it->second.writing = *w;
      else
        problems.push_back(fmt::format("a write on connection {}, which cannot take one now", w->conn));
    }
    if (const auto* d = std::get_if<act::Drop>(&action)) bury(d->conn);
  }

  void bury(ConnId c) {
    if (auto it = services.find(c); it != services.end()) {
      gone[c] = std::move(it->second);
      services.erase(it);
    }
  }

  Clock::duration pause(Choices& ch) {
    const auto p = ch.below(20);
    if (p < 10) return {};
    if (p < 17) return std::chrono::milliseconds(1 + ch.below(200));
    if (p < 19) return std::chrono::milliseconds(200 + ch.below(2800));
    return std::chrono::seconds(3 + ch.below(30));
  }

  std::string message(Service& s, Choices& ch) {
    switch (ch.below(20)) {
      case 0: return ch.below(2) ? R"({"error_code":503,"error_message":"overloaded"})" : R"({"error_code":401})";
      case 1: return R"({"tokens":[)";
      default: break;
    }
    static constexpr const char* kWords[] = {"Hel", "lo", " wor", "ld"};
    auto tokens = nlohmann::json::array();
    for (std::uint32_t n = 1 + ch.below(3); n > 0; --n) {
      const auto kind = ch.below(6);
      if (kind < 2 && s.unanswered > 0) {
        --s.unanswered;
        tokens.push_back({{"text", "<fin>"}, {"is_final", true}});
      } else if (kind == 2) {
        tokens.push_back({{"text", ch.below(2) ? "" : "<end>"}, {"is_final", true}});
      } else {
        nlohmann::json t{{"text", kWords[ch.below(4)]}, {"is_final", ch.below(2) == 0}};
        if (ch.below(3) == 0) t["language"] = "en";
        tokens.push_back(std::move(t));
      }
    }
    return nlohmann::json{{"tokens", std::move(tokens)}}.dump();
  }

  template <class Pred>
  bool any(Pred pred) const {
    return std::any_of(services.begin(), services.end(), [&](const auto& kv) { return pred(kv.second); });
  }
  template <class Pred>
  ConnId pick(Choices& ch, Pred pred) const {
    std::vector<ConnId> ids;
    for (const auto& [id, s] : services)
      if (pred(s)) ids.push_back(id);
    return ids[ch.below(static_cast<std::uint32_t>(ids.size()))];
  }
  bool any_mic(bool opened) const {
    return std::any_of(mics.begin(), mics.end(), [&](const auto& kv) { return kv.second == opened; });
  }
  SessionId pick_open_mic(Choices& ch) const {
    std::vector<SessionId> ids;
    for (const auto& [id, opened] : mics)
      if (opened) ids.push_back(id);
    return ids[ch.below(static_cast<std::uint32_t>(ids.size()))];
  }

  std::set<SessionId> released_early_;
  std::uint64_t presses_ = 0;
  std::size_t audited_ = 0;
};

}  // namespace voice_typing::model
