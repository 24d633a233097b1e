#pragma once
// A page's calls as the injected bridge posts them, and the scripts that carry their answers back: the
// part of a real web view's traffic that does not depend on how the web view is drawn.
//
// The bridge posts one JSON text per call: {"call": n, "cmd": name, "args": {...}} for a command, or
// {"call": n, "plugin": name, "op": op, "args": {...}} for a plugin operation. The answer is a script
// that settles the page's promise n: with the JSON value, with an ArrayBuffer for raw bytes, or with the
// English error message.
#include <cstdint>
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

// Call ids are JavaScript numbers: only whole numbers up to 2^53 come back to the page as they were sent.
inline constexpr std::uint64_t kMaxCallId = 9007199254740992ull;

struct CommandMessage {
  std::string command;
  nlohmann::json args;
};
struct PluginMessage {
  std::string plugin;
  std::string op;
  nlohmann::ordered_json args;
};
struct PageMessage {
  std::uint64_t call = 0;
  std::variant<CommandMessage, PluginMessage> request;
};

// Reads one posted message. `call` is set whenever the text names a usable call id, even when the rest of
// the message is refused, so that the page's promise can still be rejected.
util::Result<PageMessage> read_page_message(std::string_view text, std::optional<std::uint64_t>& call);

// The script that settles the page's call `call` with `result`.
std::string answer_script(std::uint64_t call, const CommandResult& result);
std::string answer_script(std::uint64_t call, const PluginResult& result);

// A message posted by the page in `window`: read, handed to the shell's entry for a page's call, and
// answered in that same page (not in a later page under the label) on the main thread. On the main thread.
void receive_page_message(Shell& shell, std::string_view window, std::string_view text);

}  // namespace shell
