/*
 * Checks a switchboard against a small model of its own, built only from the events fed to it and
 * the actions it returned. record() first notes what the event itself changes, then checks the
 * actions in the order given, and last lets after() compare the model with the board. The lists of
 * carried dictations that the action checks read are those saved by after() for an earlier event,
 * so events have to be recorded one by one and in order. A break becomes a line of text in
 * problems_ and checking goes on. finish() is for the end of a drained sequence, when nothing may
 * be left open.
 */
#include "voice_typing/switchboard_audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace voice_typing {
namespace {

// The complete histories, one letter per reported state. "be" and "bse" are complete only for a
// dictation that no open connection carried; ended() decides that.
constexpr std::array<std::string_view, 6> kOrders{"bls", "bss", "be", "bse", "bles", "bses"};

// Lets unfinished histories pass: "bl" is accepted because "bls" starts with it, while "bsl" and
// "blss" start none of the orders.
bool is_prefix(const std::string& letters) {
  return std::any_of(kOrders.begin(), kOrders.end(), [&](std::string_view o) { return o.starts_with(letters); });
}

std::optional<char> letter(const std::string& state) {
  if (state == "starting") return 'b';
  if (state == "listening") return 'l';
  if (state == "stopped") return 's';
  if (state == "error") return 'e';
  return std::nullopt;
}

// The session a watchdog's line names, if it is one.
std::optional<SessionId> watchdog_session(const std::string& text) {
  constexpr std::string_view head = "[VT] watchdog: session ";
  if (!text.starts_with(head) || text.find(" held past ") == std::string::npos) return std::nullopt;
  SessionId id = 0;
  const auto* first = text.data() + head.size();
  // from_chars stops at the first character that is not a digit, so "session 12 held past" gives
  // 12. No digit right after the head, or a number too large for SessionId, gives nullopt, and the
  // line then counts as an ordinary log line.
  if (std::from_chars(first, text.data() + text.size(), id).ec != std::errc{}) return std::nullopt;
  return id;
}

// Counts the "<fin>" tokens, since one message may hold several and each may end one dictation in
// state(). Other events, and texts that read_response() gives nothing for, count as zero.
int end_markers(const Event& event) {
  const auto* m = std::get_if<ev::Message>(&event);
  if (!m) return 0;
  const auto response = read_response(m->text);
  if (!response) return 0;
  return static_cast<int>(std::count_if(response->tokens.begin(), response->tokens.end(),
                                        [](const SonioxToken& t) { return t.text == "<fin>"; }));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

SwitchboardAudit::SwitchboardAudit(SwitchboardTimings timings)
    : timings_(timings),
      // An idle connection expires, then its write in flight, its end of audio and its Close frame may each take
      // up to a write's deadline before the service's close is waited for; a keepalive tick may come first.
      drop_within_(timings.warm_expiry + timings.keepalive + 3 * timings.write + timings.close) {}

void SwitchboardAudit::problem(std::string text) { problems_.push_back(std::move(text)); }

// An open connection turns "bse" from an end into a halfway point: the dictation still owes the
// "stopped" that makes it "bses". after() sets on_connection only on dictations that have not
// ended, so an end once reached is not undone.
bool SwitchboardAudit::ended(const Dictation& d) const {
  const auto& w = d.states;
  if (w == "bls" || w == "bss" || w == "bles" || w == "bses") return true;
  return (w == "be" || w == "bse") && !d.on_connection;
}

// Whether the connection whose message this event is carried the dictation before it.
bool SwitchboardAudit::carried(const Event& event, SessionId id) const {
  // Reads the list saved after an earlier event and not the board, because the board handed to
  // record() has already dealt with this event and may have let the dictation go.
  const auto* m = std::get_if<ev::Message>(&event);
  if (!m) return false;
  const auto c = connections_.find(m->conn);
  return c != connections_.end() && std::ranges::count(c->second.carried, id) > 0;
}

// The end_within deadline runs from here. Calling it again would move the deadline, so the callers
// for a release and for an error look at `held` first.
void SwitchboardAudit::release(Dictation& d, Clock::time_point now) {
  d.held = false;
  d.released_at = now;
}

void SwitchboardAudit::record(const Event& event, const Actions& actions, Clock::time_point now,
                              const Switchboard& board) {
  // The event is noted before the actions are checked because they may answer it at once: a Reply
  // is looked up in tickets_, and a "stopped" is judged by `held`.
  if (const auto* p = std::get_if<ev::Press>(&event)) tickets_.insert(p->ticket);
  // The event is not matched to a session: whatever is held is released. More than one held at a
  // time has already been reported by state().
  if (std::holds_alternative<ev::Release>(event))
    for (auto& [id, d] : dictations_)
      if (d.held) release(d, now);
  if (const auto* m = std::get_if<ev::MicOpened>(&event)) mics_opened_.insert(m->session);
  const auto written = [&](ConnId id, bool ok) {
    const auto c = connections_.find(id);
    if (c == connections_.end()) return;
    // A connection counts as open once the write of its Config frame has succeeded. Success and
    // failure both clear `writing`, which allows the next write. A Drop clears it too, so a
    // Written that comes after the drop opens nothing.
    if (ok && c->second.writing == Frame::Config) c->second.open = true;
    c->second.writing.reset();
  };
  if (const auto* w = std::get_if<ev::Written>(&event)) written(w->conn, true);
  if (const auto* w = std::get_if<ev::WriteFailed>(&event)) written(w->conn, false);

  // Both counts are shared by the actions of this one event. With one "<fin>" and two dictations
  // ending with a bare "stopped", the second raises `answers` to 2, which is more than 1, and is
  // reported.
  const int fins = end_markers(event);
  int answers = 0;
  for (const auto& action : actions) {
    if (const auto* s = std::get_if<act::State>(&action)) state(*s, event, answers, fins, now);
    if (const auto* t = std::get_if<act::Transcript>(&action)) words(*t, event);
    if (const auto* l = std::get_if<act::Log>(&action)) {
      // The watchdog stops a dictation without a Release event, so its log line is what ends the
      // holding in this model. It has to stand before the bare "stopped" among the actions, or
      // state() still finds the dictation held.
      const auto id = watchdog_session(l->text);
      auto d = id ? dictations_.find(*id) : dictations_.end();
      if (d != dictations_.end()) {
        if (!d->second.held) problem(fmt::format("the watchdog stopped dictation {}, which was not held", *id));
        if (now < d->second.pressed_at + timings_.watchdog)
          problem(fmt::format("the watchdog stopped dictation {} early", *id));
        release(d->second, now);
      }
    }
    if (const auto* r = std::get_if<act::Reply>(&action)) {
      if (!tickets_.contains(r->ticket)) problem(fmt::format("a reply to press {}, never made", r->ticket));
      // Compares with exactly 2, so a third reply to the same press adds no further line.
      if (++replies_[r->ticket] == 2) problem(fmt::format("press {} answered twice", r->ticket));
    }
    if (const auto* m = std::get_if<act::ReleaseMic>(&action)) mics_released_.insert(m->session);
    if (const auto* o = std::get_if<act::Open>(&action)) {
      if (connections_.contains(o->conn)) problem(fmt::format("connection {} opened twice", o->conn));
      // Opening counts as carrying, which gives a drop deadline even to a connection that never
      // carries a dictation.
      connections_[o->conn].last_carried = now;
    }
    // One write at a time for each connection. A write that is reported here is not stored, so the
    // next Written is still matched to the frame that was in flight.
    if (const auto* w = std::get_if<act::Write>(&action)) {
      auto c = connections_.find(w->conn);
      if (c == connections_.end() || c->second.dropped)
        problem(fmt::format("a write on connection {}, which is not open", w->conn));
      else if (c->second.writing)
        problem(fmt::format("a second write on connection {} while one is in flight", w->conn));
      else
        c->second.writing = w->frame;
    }
    if (const auto* x = std::get_if<act::Drop>(&action)) {
      auto& c = connections_[x->conn];
      if (c.dropped) problem(fmt::format("connection {} dropped twice", x->conn));
      c.dropped = true;
      c.writing.reset();
    }
  }
  // Last, because it overwrites the carried lists that state() and words() have just read.
  after(now, board);
}

void SwitchboardAudit::state(const act::State& s, const Event& event, int& answers, int fins,
                             Clock::time_point now) {
  // The checks below return where a break leaves nothing sensible to go on with, and go on after
  // the others, so one report can give several problems.
  const auto l = letter(s.state);
  if (!l) return problem(fmt::format("dictation {} reported the state \"{}\"", s.session, s.state));
  // Only "error" has a message. The two sides differ for an error without one and for another
  // state with one, and both are breaks.
  if ((*l == 'e') != s.message.has_value())
    problem(fmt::format("dictation {} reported \"{}\" {} a message", s.session, s.state,
                        s.message ? "with" : "without"));
  if (*l == 'b') {
    if (dictations_.contains(s.session)) return problem(fmt::format("dictation {} started twice", s.session));
    if (!std::holds_alternative<ev::Press>(event))
      problem(fmt::format("dictation {} started without a press", s.session));
    // The new dictation is not in the map yet, so a held one found here is another one. Its own
    // entry, made below, starts with `held` true by default.
    for (const auto& [id, other] : dictations_)
      if (other.held) problem(fmt::format("dictation {} started while {} is held", s.session, id));
    auto& d = dictations_[s.session];
    d.states = "b";
    d.pressed_at = now;
    return;
  }
  const auto it = dictations_.find(s.session);
  if (it == dictations_.end())
    return problem(fmt::format("dictation {} reported \"{}\" without \"starting\"", s.session, s.state));
  auto& d = it->second;
  if (ended(d))
    return problem(fmt::format("dictation {} reported \"{}\" after its end ({})", s.session, s.state, d.states));
  // The letter is added even when it breaks the order. From then on no order can match, so each
  // later report of this dictation is named as well.
  d.states += *l;
  if (!is_prefix(d.states)) return problem(fmt::format("dictation {} reported the states {}", s.session, d.states));
  if (d.states == "bs" && d.held) problem(fmt::format("dictation {} reported \"stopped\" while held", s.session));
  // In "bles" and "bses" the error has already accounted for the end, so only these two need a
  // "<fin>" from the dictation's own connection. The || below raises `answers` only when that
  // connection carried the dictation, so a stray end uses up no answer.
  const bool bare_end = d.states == "bls" || d.states == "bss";
  if (bare_end) {
    if (d.held) problem(fmt::format("dictation {} ended while held, without an error", s.session));
    if (!carried(event, s.session) || ++answers > fins)
      problem(fmt::format("dictation {} ended with a bare \"stopped\" that no answer of its connection gave",
                          s.session));
  }
  // An error ends the holding, and the "stopped" that may follow it is as bound as a release's.
  if (*l == 'e' && d.held) release(d, now);
  // Catches an end that came too late; after() catches one that has not come. `late` keeps it to
  // one report. If end_within were 5s and the release at 10s, an end at exactly 15s would pass and
  // one at 15.001s would be reported as 5.001s.
  if (ended(d) && d.released_at && now > *d.released_at + timings_.end_within && !d.late) {
    d.late = true;
    problem(fmt::format("dictation {} ended {:.3f}s after its release", s.session, seconds(now - *d.released_at)));
  }
}

void SwitchboardAudit::words(const act::Transcript& t, const Event& event) {
  const SessionId id = t.event.session_id;
  const auto it = dictations_.find(id);
  if (it == dictations_.end()) return problem(fmt::format("words for dictation {}, never started", id));
  // An error closes a dictation to words even while ended() still waits for the "stopped" after
  // it. After "bs" alone, words are still welcome, since the answer of the connection is
  // outstanding.
  if (ended(it->second) || it->second.states.find('e') != std::string::npos)
    return problem(fmt::format("words for dictation {} after its end ({})", id, it->second.states));
  if (!carried(event, id)) problem(fmt::format("words for dictation {} from a connection that did not carry it", id));
}

void SwitchboardAudit::after(Clock::time_point now, const Switchboard& board) {
  bool held = false;
  for (const auto& [id, d] : dictations_) held = held || d.held;
  if (held != board.running())
    problem(fmt::format("the switchboard says a dictation is {}held", board.running() ? "" : "not "));
  // The board's own claim is tested against the model: the connection must have been opened by an
  // action, have its Config written and not be dropped.
  if (const auto warm = board.warm()) {
    const auto c = connections_.find(*warm);
    if (c == connections_.end() || c->second.dropped || !c->second.open)
      problem(fmt::format("warm connection {} is not an open one", *warm));
  }

  for (auto& [cid, c] : connections_) {
    if (c.dropped) continue;
    // Saves the list for the checks of the next event. Dropped connections were skipped above and
    // keep their old one.
    c.carried = board.carried(cid);
    if (!c.carried.empty()) c.last_carried = now;
    for (const SessionId sid : c.carried) {
      const auto it = dictations_.find(sid);
      if (it == dictations_.end() || ended(it->second)) {
        problem(fmt::format("connection {} carries dictation {}, which has ended or never started", cid, sid));
        continue;
      }
      auto& d = it->second;
      // insert() says whether the connection is new to this dictation, and the == makes the report
      // come once, at the first connection past the limit, not again at later ones.
      if (d.conns.insert(cid).second && d.conns.size() == kMaxConnectionsPerDictation + 1)
        problem(fmt::format("dictation {} on {} connections", sid, d.conns.size()));
      // A connection that carries the dictation before its Config has gone out does not count, so
      // an error at that stage needs no "stopped" after it.
      if (c.open) d.on_connection = true;
    }
    // Deadlines are looked at only when an event is recorded, so the time in the text is that of
    // the first event past the deadline, not of the deadline itself.
    if (!c.late && now > c.last_carried + drop_within_) {
      c.late = true;
      problem(fmt::format("connection {} not dropped {:.3f}s after it last carried a dictation", cid,
                          seconds(now - c.last_carried)));
    }
  }

  // Covers dictations that have gone quiet and so no longer pass through state(). Both tests share
  // `late`: one reported for being held too long is not reported again for a late end.
  for (auto& [id, d] : dictations_) {
    if (ended(d) || d.late) continue;
    if (d.released_at && now > *d.released_at + timings_.end_within) {
      d.late = true;
      problem(fmt::format("dictation {} not ended {:.3f}s after its release ({})", id,
                          seconds(now - *d.released_at), d.states));
    }
    if (d.held && now > d.pressed_at + timings_.watchdog) {
      d.late = true;
      problem(fmt::format("dictation {} held {:.3f}s, past the watchdog", id, seconds(now - d.pressed_at)));
    }
  }
}

void SwitchboardAudit::finish(const Switchboard& board) {
  // Asks the board first, then goes through the model, so a board that says it is idle while
  // something was left open is still found out.
  if (!board.idle())
    problem(fmt::format("the switchboard is not idle: {} dictations, {} connections", board.dictations(),
                        board.connections()));
  for (const auto& [id, d] : dictations_)
    if (!ended(d)) problem(fmt::format("dictation {} never ended ({})", id, d.states));
  for (const auto& [id, c] : connections_)
    if (!c.dropped) problem(fmt::format("connection {} never dropped", id));
  // Only an opening without a release is a break; a release for a microphone that was not opened
  // is passed over.
  for (const SessionId id : mics_opened_)
    if (!mics_released_.contains(id)) problem(fmt::format("the microphone of dictation {} was left open", id));
  for (const auto ticket : tickets_)
    if (!replies_.contains(ticket)) problem(fmt::format("press {} never answered", ticket));
}

std::string SwitchboardAudit::states(SessionId id) const {
  const auto it = dictations_.find(id);
  return it == dictations_.end() ? std::string() : it->second.states;
}

// Counts the distinct connections seen after an event. One that took the dictation and let it go
// within a single event is not among them.
std::size_t SwitchboardAudit::connections(SessionId id) const {
  const auto it = dictations_.find(id);
  return it == dictations_.end() ? 0 : it->second.conns.size();
}

}  // namespace voice_typing
