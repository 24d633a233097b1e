/*
 * Runs dictations and their connections as a state machine without I/O: on() takes an event and
 * the time, and returns ordered actions. A press asks for a microphone; once that opens, the
 * dictation joins the warm connection or a new one. Its chunks gather in the dictation, and pump()
 * writes them frame by frame as Written events return. Answers go to the front of the connection's
 * queue until an end marker completes it. Broken connections pass through open_failed() or lose(),
 * which fail their dictations or replay them. tick() applies the time limits that next_deadline()
 * announces.
 */
#include "voice_typing/switchboard.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace voice_typing {
namespace {

// These three appear in message texts alone. The limits applied come from timings_, so a changed
// limit needs its number changed here too.
constexpr int kWriteSeconds = 20;
constexpr int kAnswerSeconds = 20;
constexpr int kEndWithinSeconds = 45;

std::string lost_message(const std::string& cause) { return fmt::format("Soniox connection lost: {}", cause); }

// Skips up to `n` bytes from the front of `text`, never stopping inside a UTF-8 sequence; returns how many went.
std::size_t skip_front(std::string& text, std::size_t n) {
  // For "aé", bytes 61 C3 A9, and n = 2, the cut would fall before A9, a continuation byte, so n
  // becomes 3 and 3 is returned. The result can thus exceed the n asked for.
  n = std::min(n, text.size());
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  text.erase(0, n);
  return n;
}

template <class Map>
auto* find(Map& map, typename Map::key_type key) {
  // The pointer holds until its entry is erased. Code that calls something able to drop a
  // connection or end a dictation must look it up again.
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Actions Switchboard::on(const Event& event, Clock::time_point now) {
  Actions out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Press>) press(e, now, out);
        if constexpr (std::is_same_v<E, ev::Release>) release(now, out);
        if constexpr (std::is_same_v<E, ev::MicOpened>) mic_opened(e.session, now, out);
        if constexpr (std::is_same_v<E, ev::MicFailed>) mic_failed(e, now, out);
        if constexpr (std::is_same_v<E, ev::Audio>) {
          auto* d = find(dictations_, e.session);
          // What comes after its end was written is too late for it.
          if (!d || d->end_written > 0 || !e.chunk) return;
          // Chunks stay here after they are sent, with `sent` as the position, because a replay
          // starts again from the first. While the dictation has no open connection they simply
          // gather.
          d->audio.push_back(e.chunk);
          if (auto* c = find(connections_, d->conn)) pump(*c, now, out);
        }
        if constexpr (std::is_same_v<E, ev::Connected>) connected(e.conn, now, out);
        if constexpr (std::is_same_v<E, ev::ConnectFailed>) open_failed(e.conn, e.message, now, out);
        if constexpr (std::is_same_v<E, ev::Written>) written(e.conn, now, out);
        if constexpr (std::is_same_v<E, ev::WriteFailed>) {
          auto* c = find(connections_, e.conn);
          // A failure with no write in flight is out of date and ignored. During the config write
          // it counts as a failed opening, afterwards as a lost connection.
          if (!c || !c->writing) return;
          if (c->phase == Connection::Phase::Configuring)
            open_failed(e.conn, fmt::format("Soniox config send: {}", e.message), now, out);
          else
            lose(e.conn, e.message, now, out);
        }
        if constexpr (std::is_same_v<E, ev::Message>) message(e, now, out);
        if constexpr (std::is_same_v<E, ev::Closed>) closed(e, now, out);
        if constexpr (std::is_same_v<E, ev::Tick>) tick(e.live_transcription_running, now, out);
      },
      event);
  return out;
}

void Switchboard::press(const ev::Press& e, Clock::time_point now, Actions& out) {
  if (held_) {
    out.push_back(act::Reply{e.ticket, "Voice typing already running"});
    return;
  }
  const SessionId id = ++last_session_;
  Dictation d;
  d.id = id;
  d.ticket = e.ticket;
  d.lang = e.lang;
  d.credentials = e.credentials;
  d.pressed_at = now;
  dictations_.emplace(id, std::move(d));
  // Set before the microphone has opened, so a second press is refused during that wait too.
  held_ = id;
  out.push_back(act::State{id, "starting", std::nullopt});
  out.push_back(act::OpenMic{id, e.device});
}

void Switchboard::release(Clock::time_point now, Actions& out) {
  if (!held_) return;
  // held_ and the dictation's own flag change together; check() reports a mismatch.
  auto& d = dictations_.at(*std::exchange(held_, std::nullopt));
  d.held = false;
  d.released_at = now;
  // A microphone still opening is not released here: mic_opened() finds the dictation no longer
  // held and does it then.
  if (d.mic_open) {
    d.mic_open = false;
    out.push_back(act::ReleaseMic{d.id});
  }
  // Released before it was listening: the pages hear of it at once; its connection still sends and ends what it
  // captured, and reports "stopped" again once the service has answered.
  if (!d.listening) {
    d.early_stop = true;
    out.push_back(act::State{d.id, "stopped", std::nullopt});
  }
  // With the dictation no longer held, pump() may go past its last chunk to the silence and the
  // finalize.
  if (auto* c = find(connections_, d.conn)) pump(*c, now, out);
}

void Switchboard::mic_opened(SessionId id, Clock::time_point now, Actions& out) {
  auto* d = find(dictations_, id);
  if (!d || !d->held) {
    // A stale press: released (or ended) while its microphone opened.
    out.push_back(act::ReleaseMic{id});
    // A dictation that was released but has not ended goes on to a connection all the same, so
    // that its captured audio is sent and its press gets a reply.
    if (!d) return;
  } else {
    d->mic_open = true;
  }
  // Microphones open one at a time in the order of the presses, so a stale press comes here before any newer
  // dictation is on the warm connection, and its end is not queued behind a dictation still held.
  if (warm_) {
    auto& c = connections_.at(*warm_);
    // The language is fixed by a connection's config message, so the warm one serves a dictation
    // of the same language alone.
    if (c.lang == d->lang) {
      c.queue.push_back(id);
      d->conn = c.id;
      d->connections = 1;
      d->on_connection = true;
      out.push_back(act::Log{fmt::format("[VT] conn reuse for session {}", id)});
      if (d->held) {
        d->listening = true;
        out.push_back(act::State{id, "listening", std::nullopt});
      }
      d->answered_press = true;
      out.push_back(act::Reply{d->ticket, std::nullopt});
      pump(c, now, out);
      return;
    }
    // This clears warm_ and lets the old connection finish what it carries; the new one below does
    // not wait for it.
    shut_down(c, now, out);
  }
  const ConnId conn = new_connection(d->lang, d->credentials);
  auto& c = connections_.at(conn);
  // Queued before anything is open: audio gathers in the dictation meanwhile, and opened() serves
  // whatever is in this queue.
  c.queue.push_back(id);
  d->conn = conn;
  d->connections = 1;
  start_connecting(c, now, out);
}

void Switchboard::mic_failed(const ev::MicFailed& e, Clock::time_point now, Actions& out) {
  auto* d = find(dictations_, e.session);
  if (!d) return;
  // A newer dictation may be the held one by now, so held_ is cleared only if it names this one.
  if (held_ == e.session) held_.reset();
  d->held = false;
  out.push_back(act::State{d->id, "error", e.message});
  out.push_back(act::Reply{d->ticket, e.message});
  end(d->id, now, out);
}

ConnId Switchboard::new_connection(const std::string& lang, const Credentials& credentials) {
  const ConnId id = ++last_conn_;
  Connection c;
  c.id = id;
  c.lang = lang;
  c.credentials = credentials;
  connections_.emplace(id, std::move(c));
  return id;
}

void Switchboard::start_connecting(Connection& c, Clock::time_point now, Actions& out) {
  c.phase = Connection::Phase::Connecting;
  // `due` serves two phases: here the limit on connecting, in replay() the end of the wait before
  // it.
  c.due = now + timings_.connect_limit;
  out.push_back(act::Open{c.id, c.lang, c.credentials});
}

void Switchboard::connected(ConnId id, Clock::time_point now, Actions& out) {
  auto* c = find(connections_, id);
  // An answer for a connection already dropped, for example after its timeout, finds nothing and
  // is ignored.
  if (!c || c->phase != Connection::Phase::Connecting) return;
  c->phase = Connection::Phase::Configuring;
  write(*c, Frame::Config, 0, nullptr, now, out);
}

void Switchboard::open_failed(ConnId id, const std::string& message, Clock::time_point now, Actions& out) {
  auto* c = find(connections_, id);
  if (!c || c->phase == Connection::Phase::Open) return;
  const std::vector<SessionId> ids(c->queue.begin(), c->queue.end());
  // The queue is copied and emptied, and each `conn` set to 0, before any dictation fails.
  // Otherwise end() would reach back into the connection that drop() has erased.
  c->queue.clear();
  drop(id, out);
  std::vector<SessionId> again;
  for (const SessionId sid : ids) {
    auto& d = dictations_.at(sid);
    d.conn = 0;
    if (!d.on_connection) {
      // Its start's one connect attempt failed.
      fail(sid, message, now, out);
    } else if (d.connections >= kMaxConnectionsPerDictation) {
      fail(sid, fmt::format("{}; reconnect failed: {}", lost_message(d.cause), message), now, out);
    } else {
      again.push_back(sid);
    }
  }
  // Those that were on a connection before and still have one left to try move together, in their
  // order.
  replay(std::move(again), now);
}

void Switchboard::write(Connection& c, Frame frame, SessionId session, Chunk chunk, Clock::time_point now,
                        Actions& out) {
  // One write at a time is in flight on a connection, so callers must make sure `writing` is
  // empty. The next frame waits for Written, and write_due bounds that wait.
  c.writing = frame;
  c.writing_for = session;
  c.write_due = now + timings_.write;
  out.push_back(act::Write{c.id, frame, std::move(chunk)});
}

void Switchboard::written(ConnId id, Clock::time_point now, Actions& out) {
  auto* c = find(connections_, id);
  if (!c || !c->writing) return;
  const Frame frame = *std::exchange(c->writing, std::nullopt);
  auto* d = find(dictations_, c->writing_for);
  // The frame may belong to a dictation that has ended or moved elsewhere; its progress must not
  // be counted then. Session 0 marks the connection's own frames.
  if (d && d->conn != id) d = nullptr;
  switch (frame) {
    case Frame::Config:
      opened(*c, now, out);
      break;
    case Frame::Audio:
      // Progress moves on confirmation, not when the write is asked for, so `sent` is the index of
      // the next chunk to write.
      if (d) ++d->sent;
      break;
    case Frame::Silence:
      // end_written runs from 0, nothing of the end written, through 1, silence written, to 2,
      // finalize written. At 2 the dictation waits for its "<fin>".
      if (d) d->end_written = 1;
      break;
    case Frame::Finalize:
      if (d) {
        d->end_written = 2;
        d->finalized_at = now;
      }
      out.push_back(act::Log{fmt::format("[VT] conn {} finalize sent", id)});
      // The idle period counts anew from the end of the latest dictation.
      c->expiry = now + timings_.warm_expiry;
      break;
    case Frame::Keepalive:
      break;
    case Frame::EndOfAudio:
      c->end_of_audio = true;
      break;
    case Frame::Close:
      c->close_sent = true;
      c->close_due = now + timings_.close;
      break;
  }
  // The confirmed frame makes room for the next. After the config frame this call starts sending
  // the audio captured while connecting.
  if (auto* still = find(connections_, id)) pump(*still, now, out);
}

void Switchboard::opened(Connection& c, Clock::time_point now, Actions& out) {
  c.phase = Connection::Phase::Open;
  c.started = now;
  c.next_tick = now + timings_.keepalive;
  c.expiry = now + timings_.warm_expiry;
  for (const SessionId sid : c.queue) {
    auto& d = dictations_.at(sid);
    d.on_connection = true;
    // A dictation released meanwhile is not announced as listening, nor is a replayed one a second
    // time.
    if (d.held && !d.listening) {
      d.listening = true;
      out.push_back(act::State{sid, "listening", std::nullopt});
    }
    // A press gets one reply, so a dictation answered on an earlier connection is passed over.
    if (!d.answered_press) {
      d.answered_press = true;
      out.push_back(act::Reply{d.ticket, std::nullopt});
    }
  }
  out.push_back(act::Log{fmt::format("[VT] conn {} open (lang={}) for session {}", c.id, c.lang,
                                     c.queue.empty() ? 0 : c.queue.front())});
  // The connection of the dictation being held becomes the warm one. One opened for dictations already released
  // takes the place only of a warm connection that carries none; otherwise it closes once it has answered.
  const bool carries_held = held_ && dictations_.at(*held_).conn == c.id;
  if (warm_ && *warm_ != c.id) {
    auto& old = connections_.at(*warm_);
    // Say 3 is warm and 4 opens for a released dictation. If 3 is idle, 3 shuts down and 4 becomes
    // warm; if 3 still carries one, 4 shuts down after serving its queue. If 4 carries the held
    // dictation, 3 gives way in both cases.
    if (carries_held || !in_use(old))
      shut_down(old, now, out);
    else
      shut_down(c, now, out);
  }
  if (!c.closing) warm_ = c.id;
}

void Switchboard::pump(Connection& c, Clock::time_point now, Actions& out) {
  // Starts at most one frame per call and does nothing while one is in flight, so it can be called
  // after any change that might unblock the connection.
  if (c.phase != Connection::Phase::Open || c.writing) return;
  for (const SessionId sid : c.queue) {
    auto& d = dictations_.at(sid);
    // Fully written but not yet answered: it keeps its place in the queue for its "<fin>", while
    // the next dictation's audio may follow.
    if (d.end_written == 2) continue;
    if (d.sent < d.audio.size()) return write(c, Frame::Audio, sid, d.audio[d.sent], now, out);
    // Everything captured so far is sent but more may come. Returning, rather than going on, keeps
    // a later dictation's audio from slipping in between.
    if (d.held) return;
    return write(c, d.end_written == 0 ? Frame::Silence : Frame::Finalize, sid, nullptr, now, out);
  }
  if (!c.closing) return;
  // Reached once every queued dictation has its finalize written. End of audio goes out first;
  // Close waits until the queue is empty, which means the last answer has come.
  if (!c.end_of_audio) return write(c, Frame::EndOfAudio, 0, nullptr, now, out);
  if (c.queue.empty() && !c.close_sent) write(c, Frame::Close, 0, nullptr, now, out);
}

void Switchboard::shut_down(Connection& c, Clock::time_point now, Actions& out) {
  // The connection stops being warm at once, so no new dictation joins it, but it remains in the
  // map until it closes or its close limit passes.
  if (warm_ == c.id) warm_.reset();
  c.closing = true;
  pump(c, now, out);
}

void Switchboard::message(const ev::Message& e, Clock::time_point now, Actions& out) {
  auto* c = find(connections_, e.conn);
  // Configuring counts as well, since the service can answer before the config write is reported
  // as done.
  if (!c || (c->phase != Connection::Phase::Configuring && c->phase != Connection::Phase::Open)) return;
  auto response = read_response(e.text);
  if (!response) {
    out.push_back(act::Log{fmt::format("[VT] parse error: {} — body: {}", response.error(), e.text)});
    return;
  }
  if (response->error_code) {
    const std::string reason = response->error_message.value_or("unknown");
    const std::string text = fmt::format("Soniox error {}: {}", *response->error_code, reason);
    out.push_back(act::Log{fmt::format("[VT] conn {} Soniox error {}: {}", e.conn, *response->error_code, reason)});
    // The service answered the oldest dictation with the error; the others have had no answer and go elsewhere.
    if (!c->queue.empty()) fail(c->queue.front(), text, now, out);
    // fail() has taken the first dictation off the queue. If it was alone on a connection still
    // configuring, end() has dropped that connection and lose() returns at once.
    lose(e.conn, text, now, out);
    return;
  }

  // Looked up afresh on each call because answer() ends the front dictation, after which the next
  // in the queue is the front.
  const auto front = [&]() -> Dictation* {
    auto* conn = find(connections_, e.conn);
    return conn && !conn->queue.empty() ? &dictations_.at(conn->queue.front()) : nullptr;
  };
  std::string final_text, partial_text;
  std::optional<std::string> language;
  for (auto& token : response->tokens) {
    if (token.text == "<fin>") {
      auto* d = front();
      if (!d) {
        final_text.clear();
        partial_text.clear();
      } else if (d->end_written == 2) {
        // Everything before the marker is final: the dictation whose end it answers is complete.
        if (!final_text.empty()) transcript(*d, std::exchange(final_text, {}), true, language, out);
        partial_text.clear();
        out.push_back(act::Log{fmt::format("[VT] conn {} <fin> → session {} complete", e.conn, d->id)});
        // This erases the dictation, so `d` must not be used afterwards. The following tokens of
        // the same message belong to the next in the queue.
        answer(*d, now, out);
      }
      // A marker that comes before the front dictation's finalize is confirmed written does not
      // complete it. The text gathered so far is kept and reported after the loop.
      continue;
    }
    if (token.text == "<end>" || token.text.empty()) continue;
    if (token.language) language = token.language;
    (token.is_final ? final_text : partial_text) += token.text;
  }
  auto* d = front();
  if (!d) {
    if (!final_text.empty() || !partial_text.empty())
      out.push_back(act::Log{fmt::format("[VT] conn {} dropped {} orphan token chars", e.conn,
                                         final_text.size() + partial_text.size())});
    return;
  }
  if (!final_text.empty()) transcript(*d, std::move(final_text), true, language, out);
  if (!partial_text.empty()) transcript(*d, std::move(partial_text), false, language, out);
}

void Switchboard::transcript(Dictation& d, std::string text, bool is_final, const std::optional<std::string>& language,
                             Actions& out) {
  // A replay repeats what the service already made final on the lost connection: that much is not reported again.
  if (d.replay_skip > 0) {
    // Until the replay has caught up, partial text would repeat words already reported as final,
    // so it is held back.
    if (!is_final) return;
    // With 6 bytes to skip for "Hello ", a final "Hello world" is reported as "world". Should
    // "Hel" come first, nothing is reported and 3 bytes remain. The min keeps the unsigned count
    // from wrapping when skip_front() goes further to finish a character.
    d.replay_skip -= std::min(d.replay_skip, skip_front(text, d.replay_skip));
    if (text.empty()) return;
  }
  // Holds the final text reported so far, without repeats; its length becomes the skip of the next
  // replay.
  if (is_final) d.final_text += text;
  out.push_back(act::Transcript{VtTranscriptEvent{std::move(text), is_final, language, d.id}});
}

void Switchboard::answer(Dictation& d, Clock::time_point now, Actions& out) {
  out.push_back(act::State{d.id, "stopped", std::nullopt});
  end(d.id, now, out);
}

void Switchboard::closed(const ev::Closed& e, Clock::time_point now, Actions& out) {
  auto* c = find(connections_, e.conn);
  if (!c) return;
  if (e.error) out.push_back(act::Log{fmt::format("[VT] WS read error: {}", *e.error)});
  out.push_back(act::Log{fmt::format("[VT] conn {} read exit", e.conn)});
  const std::string cause = e.error.value_or("the connection closed");
  // A close before the config is confirmed counts as a failed opening, so a dictation on its first
  // connection fails instead of being replayed.
  if (c->phase == Connection::Phase::Configuring)
    return open_failed(e.conn, fmt::format("Soniox config send: {}", cause), now, out);
  // With nobody waiting for an answer, a close is an ordinary end and is not reported as a loss.
  if (c->queue.empty()) return drop(e.conn, out);
  lose(e.conn, cause, now, out);
}

void Switchboard::lose(ConnId id, const std::string& cause, Clock::time_point now, Actions& out) {
  auto* c = find(connections_, id);
  if (!c) return;
  const std::vector<SessionId> ids(c->queue.begin(), c->queue.end());
  // Emptied before the loop for the same reason as in open_failed(): end() must not find this
  // connection through its dictations.
  c->queue.clear();
  if (!ids.empty()) out.push_back(act::Log{fmt::format("[VT] conn {} lost with {} dictation(s): {}", id, ids.size(), cause)});
  drop(id, out);
  std::vector<SessionId> again;
  for (const SessionId sid : ids) {
    auto& d = dictations_.at(sid);
    d.conn = 0;
    // Kept so that a later failed reconnect or an overdue answer can name what first went wrong.
    d.cause = cause;
    if (d.connections >= kMaxConnectionsPerDictation)
      fail(sid, lost_message(cause), now, out);
    else
      again.push_back(sid);
  }
  replay(std::move(again), now);
}

void Switchboard::replay(std::vector<SessionId> ids, Clock::time_point now) {
  if (ids.empty()) return;
  const auto& first = dictations_.at(ids.front());
  // The first one's language fits the others, because a dictation joins a queue only when its
  // language matches.
  const ConnId conn = new_connection(first.lang, first.credentials);
  auto& c = connections_.at(conn);
  // The replacement exists at once with its queue filled, so a dictation still held goes on
  // collecting audio; tick() opens it when the wait is over.
  c.phase = Connection::Phase::Backoff;
  int attempt = 0;
  for (const SessionId sid : ids) {
    auto& d = dictations_.at(sid);
    // Taken before the increment: dictations that have used 1 and 2 connections give attempt 2, so
    // the wait is twice the backoff, and they then stand at 2 and 3.
    attempt = std::max(attempt, d.connections);
    d.connections += 1;
    d.conn = conn;
    // The new connection has heard nothing, so the audio goes again from the first chunk, and a
    // finalize already written is written again.
    d.sent = 0;
    d.end_written = 0;
    d.replay_skip = d.final_text.size();
    c.queue.push_back(sid);
  }
  c.due = now + timings_.backoff * attempt;
}

void Switchboard::drop(ConnId id, Actions& out) {
  if (warm_ == id) warm_.reset();
  const auto phase = connections_.at(id).phase;
  // A connection that was waiting or connecting has written nothing, so it goes without this line.
  if (phase == Connection::Phase::Configuring || phase == Connection::Phase::Open)
    out.push_back(act::Log{fmt::format("[VT] conn {} pump exit", id)});
  out.push_back(act::Drop{id});
  // References to the connection end here. Dictations are not touched, so a caller must have
  // emptied the queue and dealt with its dictations first.
  connections_.erase(id);
}

void Switchboard::fail(SessionId id, const std::string& message, Clock::time_point now, Actions& out) {
  auto& d = dictations_.at(id);
  // Comes first so that the microphone is released while the dictation still exists; end() erases
  // it.
  stop_capture(d, out);
  out.push_back(act::State{id, "error", message});
  // One that reached a connection ends as its connection's dictations end, after its error.
  if (d.on_connection) out.push_back(act::State{id, "stopped", std::nullopt});
  if (!d.answered_press) {
    d.answered_press = true;
    out.push_back(act::Reply{d.ticket, message});
  }
  end(id, now, out);
}

void Switchboard::stop_capture(Dictation& d, Actions& out) {
  // A microphone still opening has no mic_open yet. mic_opened() releases it when it finds the
  // dictation gone.
  if (held_ == d.id) held_.reset();
  d.held = false;
  if (d.mic_open) {
    d.mic_open = false;
    out.push_back(act::ReleaseMic{d.id});
  }
}

void Switchboard::end(SessionId id, Clock::time_point now, Actions& out) {
  auto& d = dictations_.at(id);
  // Copied out because the erase below destroys the dictation that holds it.
  const ConnId conn = d.conn;
  dictations_.erase(id);
  auto* c = find(connections_, conn);
  if (!c) return;
  std::erase(c->queue, id);
  if (c->phase != Connection::Phase::Open) {
    // Nothing left to open it for.
    if (c->queue.empty()) drop(conn, out);
    return;
  }
  // Removing a dictation can unblock the next one's audio, or on a closing connection leave the
  // queue empty so that Close may be sent.
  pump(*c, now, out);
}

std::vector<SessionId> Switchboard::carried(ConnId id) const {
  auto it = connections_.find(id);
  if (it == connections_.end()) return {};
  return {it->second.queue.begin(), it->second.queue.end()};
}

bool Switchboard::in_use(const Connection& c) const { return !c.queue.empty(); }

// Narrower than in_use(): a dictation that merely awaits its answer does not count, so keepalives
// go on during that wait.
bool Switchboard::attached(const Connection& c) const {
  return std::any_of(c.queue.begin(), c.queue.end(),
                     [&](SessionId sid) { return dictations_.at(sid).end_written < 2; });
}

void Switchboard::tick(bool live, Clock::time_point now, Actions& out) {
  if (held_) {
    const auto& d = dictations_.at(*held_);
    if (now >= d.pressed_at + timings_.watchdog) {
      out.push_back(act::Log{
          fmt::format("[VT] watchdog: session {} held past {}s — forcing stop", d.id, kWatchdogSeconds)});
      // Treated like an ordinary release: the audio captured so far is still sent, ended and
      // answered.
      release(now, out);
    }
  }

  // Collected first, because lose() and fail() below erase entries from the map being walked.
  std::vector<SessionId> overdue;
  for (const auto& [sid, d] : dictations_)
    if (d.released_at && now >= *d.released_at + timings_.end_within) overdue.push_back(sid);
  for (const SessionId sid : overdue) {
    auto* d = find(dictations_, sid);
    // An earlier round may have ended this one together with the connection they shared.
    if (!d) continue;
    const std::string cause =
        d->cause.empty()
            ? fmt::format("no answer from the speech service within {}s of the release", kEndWithinSeconds)
            : d->cause;
    // Its connection has had part of it: the connection cannot serve anyone after it, who go elsewhere.
    if (auto* c = find(connections_, d->conn); c && c->phase == Connection::Phase::Open) {
      d->cause = cause;
      // The others move to a replacement connection. The overdue one may move with them, which the
      // next step undoes.
      lose(c->id, cause, now, out);
    }
    // Already gone if lose() found it at its connection limit. Otherwise fail() takes it off the
    // replacement, which is dropped if nobody else is on it.
    if (find(dictations_, sid)) fail(sid, lost_message(cause), now, out);
  }

  // A copy of the ids, since the steps below erase connections and add replacements. A replacement
  // made here is first looked at on a later tick.
  std::vector<ConnId> ids;
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (const ConnId id : ids) {
    auto* c = find(connections_, id);
    if (!c) continue;
    using P = Connection::Phase;
    if (c->phase == P::Backoff) {
      if (now >= c->due) start_connecting(*c, now, out);
      // Each phase handled above or below leaves with a continue, because `c` may point to an
      // erased connection after a failure or loss.
      continue;
    }
    if (c->phase == P::Connecting) {
      if (now >= c->due)
        open_failed(id, fmt::format("Connection timeout after {}s — check your network", kConnectLimitSeconds), now,
                    out);
      continue;
    }
    if (c->writing && now >= c->write_due) {
      const std::string cause = fmt::format("a write to the speech service was blocked for {}s", kWriteSeconds);
      if (c->phase == P::Configuring)
        open_failed(id, fmt::format("Soniox config send: {}", cause), now, out);
      else
        lose(id, cause, now, out);
      continue;
    }
    if (c->phase != P::Open) continue;
    if (!c->queue.empty()) {
      const auto& front = dictations_.at(c->queue.front());
      // Looking at the front is enough, as answers are matched in queue order. Those behind it
      // move on through lose() if it is overdue.
      if (front.end_written == 2 && now >= front.finalized_at + timings_.answer) {
        lose(id, fmt::format("no answer to the end of a dictation within {}s", kAnswerSeconds), now, out);
        continue;
      }
    }
    if (c->close_sent) {
      if (now >= c->close_due) drop(id, out);
      continue;
    }
    // A connection that is closing, or has a dictation whose end is not yet written, needs neither
    // keepalive nor expiry.
    if (c->closing || attached(*c)) continue;
    if (now >= c->next_tick) {
      // Ticks that fell due meanwhile are skipped; the grid stays that of the opening.
      const auto behind = (now - c->started) / timings_.keepalive;
      // Opened at 100 s with a 10 s keepalive and handled at 125 s, behind is 2 and the next tick
      // falls at 130 s.
      c->next_tick = c->started + (behind + 1) * timings_.keepalive;
      if (live) {
        out.push_back(act::Log{fmt::format("[VT] conn {} yields to main recording", id)});
        shut_down(*c, now, out);
      } else if (!c->writing) {
        write(*c, Frame::Keepalive, 0, nullptr, now, out);
      }
    } else if (now >= c->expiry) {
      // Reached when no keepalive is due. If both are due, the keepalive goes first and the
      // expiry, already past, is what next_deadline() gives for the next tick.
      out.push_back(act::Log{fmt::format("[VT] conn {} warm-expire after {}s idle", id, kWarmExpirySeconds)});
      shut_down(*c, now, out);
    }
  }
}

std::optional<Clock::time_point> Switchboard::next_deadline() const {
  std::optional<Clock::time_point> at;
  const auto consider = [&](Clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  // Every limit that tick() applies needs its counterpart here, under the same conditions, or the
  // caller could sleep past it. A limit already past is returned as it is, which asks for a tick
  // at once.
  if (held_) consider(dictations_.at(*held_).pressed_at + timings_.watchdog);
  for (const auto& [sid, d] : dictations_)
    if (d.released_at) consider(*d.released_at + timings_.end_within);
  for (const auto& [id, c] : connections_) {
    using P = Connection::Phase;
    if (c.phase == P::Backoff || c.phase == P::Connecting) {
      consider(c.due);
      continue;
    }
    if (c.writing) consider(c.write_due);
    if (c.phase != P::Open) continue;
    if (!c.queue.empty()) {
      const auto& front = dictations_.at(c.queue.front());
      if (front.end_written == 2) consider(front.finalized_at + timings_.answer);
    }
    if (c.close_sent) {
      consider(c.close_due);
      continue;
    }
    if (c.closing || attached(c)) continue;
    consider(std::min(c.next_tick, c.expiry));
  }
  return at;
}

// Returns the first broken rule as text, or nullopt when the state is consistent. It changes
// nothing, so it can run after any event.
std::optional<std::string> Switchboard::check() const {
  std::size_t held = 0;
  for (const auto& [sid, d] : dictations_) {
    if (d.held) ++held;
    if (d.held != (held_ == sid)) return fmt::format("dictation {} held without being the running one", sid);
    if (d.connections > kMaxConnectionsPerDictation)
      return fmt::format("dictation {} on {} connections", sid, d.connections);
    std::size_t on = 0;
    for (const auto& [id, c] : connections_) on += std::count(c.queue.begin(), c.queue.end(), sid);
    if (on > 1) return fmt::format("dictation {} on {} connections at once", sid, on);
    // A `conn` of 0 means no connection; any other value must match exactly one queue entry.
    if (d.conn != 0 && on != 1) return fmt::format("dictation {} lost track of its connection {}", sid, d.conn);
    if (d.end_written > 0 && d.held) return fmt::format("dictation {} ended on the wire while held", sid);
  }
  if (held > 1) return "more than one dictation held";
  if (warm_) {
    const auto it = connections_.find(*warm_);
    if (it == connections_.end() || it->second.phase != Connection::Phase::Open || it->second.closing)
      return fmt::format("warm connection {} is not an open one", *warm_);
  }
  for (const auto& [id, c] : connections_) {
    // An empty queue is allowed on an open connection, which may be warm or closing; one still
    // opening must have a dictation to serve.
    if (c.queue.empty() && c.phase != Connection::Phase::Open)
      return fmt::format("connection {} opening for no dictation", id);
    // Session ids rise with each press, so ascending ids mean the order of the presses, which the
    // matching of answers relies on.
    if (!std::is_sorted(c.queue.begin(), c.queue.end()))
      return fmt::format("connection {} serves its dictations out of order", id);
    bool begun = false;  // a dictation whose end is not written yet was met
    for (const SessionId sid : c.queue) {
      const auto& d = dictations_.at(sid);
      if (d.conn != id) return fmt::format("dictation {} queued on connection {} but on {}", sid, id, d.conn);
      // With 7 and 8 queued, 8 may have sent chunks only if 7 stands at end_written 2. At 1, the
      // finalize of 7 would come after audio of 8.
      if (begun && (d.sent > 0 || d.end_written > 0))
        return fmt::format("connection {} interleaves dictation {} with an earlier one", id, sid);
      if (d.end_written < 2) begun = true;
    }
    if (c.closing && c.phase != Connection::Phase::Open) return fmt::format("connection {} closing unopened", id);
  }
  return std::nullopt;
}

}  // namespace voice_typing
