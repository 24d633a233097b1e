#pragma once
// A page's calls as the injected bridge posts them, and the answers that settle them: the part of a real
// web view's traffic that does not depend on how the web view is drawn.
//
// The bridge posts one JSON text per call: {"cmd": name, "args": {...}} for a command, or
// {"plugin": name, "op": op, "args": {...}} for a plugin operation. The web view carries one answer back
// per message, which settles the promise of that very message.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/command.hpp"
#include "shell/plugin.hpp"
#include "util/result.hpp"

namespace shell {

class Shell;

struct CommandMessage {
  std::string command;
  nlohmann::json args;
};
struct PluginMessage {
  std::string plugin;
  std::string op;
  nlohmann::ordered_json args;
};
using PageMessage = std::variant<CommandMessage, PluginMessage>;

// The most a posted message may carry: the text is refused unread past it.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{16} << 20;
// A message longer than this is read on a runtime worker, so that the windows keep answering meanwhile.
inline constexpr std::size_t kReadOnMainThreadBytes = std::size_t{64} << 10;
// The most bytes of one window's messages that may be waiting to be read; a message past it is refused at
// once.
inline constexpr std::size_t kMaxUnreadBytes = std::size_t{64} << 20;

// Reads one posted message.
util::Result<PageMessage> read_page_message(std::string_view text);

// What settles a page's call. On success, the JSON text the bridge reads: {"value": v}, or
// {"bytes": "<Base64>"} for raw bytes, which reach the page as an ArrayBuffer. On failure, the English
// message the promise is rejected with. Both are valid UTF-8.
using PageAnswer = util::Result<std::string>;
PageAnswer page_answer(const CommandResult& result);
PageAnswer page_answer(const PluginResult& result);

// Settles the call of the message it was given with; called on the main thread, at most once, and let go
// of on the main thread.
using AnswerPage = std::function<void(PageAnswer)>;

// The messages of one window in the order its pages posted them: each is handed on once it and every one
// before it has been read, whichever thread read it. Main thread only.
class PageInbox {
 public:
  using HandOn = std::function<void(util::Result<PageMessage>)>;

  // Whether no message waits, to be read or to be handed on.
  bool empty() const { return entries_.empty(); }
  // The length of the messages still being read.
  std::size_t unread_bytes() const { return unread_; }
  // A message read already, or one of `bytes` still being read (no `read`); answers its number.
  std::uint64_t add(std::size_t bytes, std::optional<util::Result<PageMessage>> read, HandOn hand_on);
  // The message numbered `number` has been read: it, and those read behind it, are handed on.
  void read(std::uint64_t number, util::Result<PageMessage> message);

 private:
  struct Entry {
    std::uint64_t number;
    std::size_t bytes;
    std::optional<util::Result<PageMessage>> read;
    HandOn hand_on;
  };
  void hand_on_read();

  std::deque<Entry> entries_;
  std::uint64_t next_ = 1;
  std::size_t unread_ = 0;
};

// A message posted by the page in `window`: read (a long one on a runtime worker), handed to the shell's
// entry for a page's call in the order the window's messages came, and answered through `answer` while that
// same page (not a later page under the label) is still open. On the main thread.
void receive_page_message(Shell& shell, std::string_view window, std::string_view text, AnswerPage answer);

}  // namespace shell
