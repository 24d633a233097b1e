// Voice typing's reading of the speech service's messages, through the reader's decisions: each dictation
// hears "stopped" exactly once, nothing reaches a dictation after that, and the reader ends exactly once.
//
// Input: one item a line. "+" starts a dictation, whose microphone captures until the next one starts; "!"
// is the service closing the connection; any other line is a text message.
#include <set>

#include "check.hpp"
#include "voice_typing/reader_core.hpp"

namespace {

using Kind = voice_typing::ReaderAction::Kind;

struct Dictations {
  std::set<std::uint64_t> started;
  std::set<std::uint64_t> stopped;
  bool exited = false;

  bool open(std::uint64_t id) const { return started.contains(id) && !stopped.contains(id); }

  void take(const voice_typing::ReaderActions& actions) {
    for (const auto& a : actions) {
      FUZZ_CHECK(!exited);
      if (a.kind == Kind::Transcript) {
        FUZZ_CHECK(open(a.transcript.session_id));
        FUZZ_CHECK(fuzzcheck::writable(voice_typing::to_json(a.transcript)));
      }
      if (a.kind == Kind::State) {
        FUZZ_CHECK(open(a.session_id));
        if (a.state == "stopped") stopped.insert(a.session_id);
      }
      exited = a.kind == Kind::Exit;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pending = std::make_shared<voice_typing::PendingSessions>();
  voice_typing::ReaderCore reader(1, pending);
  Dictations dictations;
  std::optional<std::uint64_t> capturing;
  std::string_view rest = fuzzcheck::text(data, size);
  while (!rest.empty() && !dictations.exited) {
    const auto line = fuzzcheck::next_line(rest);
    if (line == "+") {
      capturing = dictations.started.size() + 1;
      dictations.started.insert(*capturing);
      pending->push_back(*capturing, nullptr);
      (void)pending->wire(*capturing);
      continue;
    }
    const auto kind = line == "!" ? net::WsEvent::Kind::Close : net::WsEvent::Kind::Text;
    const net::WsEvent event{kind, std::string(line)};
    dictations.take(reader.on_event(&event, capturing));
  }
  if (!dictations.exited) dictations.take(reader.on_event(nullptr, capturing));
  FUZZ_CHECK(dictations.exited && dictations.stopped == dictations.started);
  return 0;
}
