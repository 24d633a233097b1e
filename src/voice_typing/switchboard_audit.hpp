#pragma once
// An oracle over what a switchboard did. It is told every event fed and the actions returned, and names in
// English each break of the switchboard's invariants it sees: a dictation's "vt:state" letters (b "starting",
// l "listening", s "stopped", e "error") form one of "bls", "bss", "be", "bse", "bles", "bses" and end exactly
// once; a bare final "stopped" is the answer of the dictation's own connection; "error" is followed by "stopped"
// for a dictation that had been on an open connection; words come before the end; a released dictation ends
// within `end_within`, and never ends while held unless with "error" or by the watchdog; a dictation is on at most
// three connections; the warm connection is an open one; every connection is dropped within its deadlines after
// it last carried a dictation; every microphone opened is released and every press answered once.
// It holds no test framework, so the model test, the fuzz target and the soak share it.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "voice_typing/switchboard.hpp"

namespace voice_typing {

class SwitchboardAudit {
 public:
  explicit SwitchboardAudit(SwitchboardTimings timings = {});

  // One event, the actions the switchboard returned for it at `now`, and the switchboard as it is afterwards.
  void record(const Event& event, const Actions& actions, Clock::time_point now, const Switchboard& board);
  // At the end of a sequence drained to quiet: every dictation ended, every connection dropped, every
  // microphone released and every press answered, and the switchboard idle.
  void finish(const Switchboard& board);

  // What broke, oldest first.
  const std::vector<std::string>& problems() const { return problems_; }
  // The letters a dictation reported so far; empty for one never started.
  std::string states(SessionId id) const;
  // How many connections a dictation has been on.
  std::size_t connections(SessionId id) const;

 private:
  struct Dictation {
    std::string states;
    bool held = true;
    bool on_connection = false;  // carried by a connection whose start message had gone out
    bool late = false;           // its lateness was reported
    Clock::time_point pressed_at{};
    std::optional<Clock::time_point> released_at;
    std::set<ConnId> conns;
  };
  struct Connection {
    bool open = false;  // its start message went out
    std::optional<Frame> writing;
    std::vector<SessionId> carried;
    Clock::time_point last_carried{};
    bool dropped = false;
    bool late = false;
  };

  void state(const act::State& s, const Event& event, int& answers, int fins, Clock::time_point now);
  void words(const act::Transcript& t, const Event& event);
  void release(Dictation& d, Clock::time_point now);
  void after(Clock::time_point now, const Switchboard& board);
  bool ended(const Dictation& d) const;
  bool carried(const Event& event, SessionId id) const;
  void problem(std::string text);

  SwitchboardTimings timings_;
  Clock::duration drop_within_;
  std::map<SessionId, Dictation> dictations_;
  std::map<ConnId, Connection> connections_;
  std::set<std::uint64_t> tickets_;
  std::map<std::uint64_t, int> replies_;
  std::set<SessionId> mics_opened_;
  std::set<SessionId> mics_released_;
  std::vector<std::string> problems_;
};

}  // namespace voice_typing
