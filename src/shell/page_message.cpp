/*
 * Turns the JSON text a page posts into a command or plugin call on the shell, and the result back
 * into JSON for the page. Short messages are parsed where they arrive and long ones on a worker,
 * so the window's inbox keeps the calls in order of arrival: a queued message is handed on once it
 * and those before it have been read. Answers return through the main thread, where the first
 * result uses up the page's answer callback.
 */
#include "shell/page_message.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

#include "net/runtime.hpp"
#include "shell/shell.hpp"
#include "util/base64.hpp"
#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

util::Result<PageMessage> refused(std::string_view what) {
  return util::err("unreadable message from the page: " + std::string(what));
}

// Text that came from native code may carry invalid UTF-8: it reaches the page replaced, never as a
// broken answer.
std::string json_text(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

PageAnswer failed(const std::string& message) { return util::err(util::decode_lossy(message)); }

}  // namespace

// The length is checked first, so an oversized message costs no parse.
// {"plugin":"event","op":"listen","args":{"event":"tick"}} becomes a PluginMessage; missing args
// become {}, and args of another JSON type are passed on as they are.
util::Result<PageMessage> read_page_message(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes)
    return refused(fmt::format("{} bytes, more than the {} a message may carry", text.size(), kMaxPageMessageBytes));
  auto parsed = util::parse_strict_ordered(text);
  if (!parsed) return refused(parsed.error());
  if (!parsed->is_object()) return refused("not a JSON object");
  const ojson& m = *parsed;

  ojson args = ojson::object();
  if (auto a = m.find("args"); a != m.end()) args = *a;
  auto cmd = m.find("cmd");
  auto plugin = m.find("plugin");
  // Equal truth values mean that both names are present or both are absent, and neither case says
  // what to call.
  if ((cmd != m.end()) == (plugin != m.end())) return refused("a message names either `cmd` or `plugin`");
  if (cmd != m.end()) {
    if (!cmd->is_string()) return refused("`cmd` is not text");
    return PageMessage{CommandMessage{cmd->get<std::string>(), nlohmann::json(args)}};
  }
  auto op = m.find("op");
  if (!plugin->is_string() || op == m.end() || !op->is_string())
    return refused("`plugin` and `op` are not both text");
  return PageMessage{PluginMessage{plugin->get<std::string>(), op->get<std::string>(), std::move(args)}};
}

// The three bytes of "Man" become {"bytes":"TWFu"}; a JSON result goes under "value" instead.
// Base64 text holds nothing that JSON must escape, so joining strings is enough.
PageAnswer page_answer(const CommandResult& result) {
  if (!result) return failed(result.error());
  if (auto* bytes = std::get_if<Bytes>(&*result)) return "{\"bytes\":\"" + util::base64_encode(*bytes) + "\"}";
  return "{\"value\":" + json_text(std::get<ojson>(*result)) + "}";
}

PageAnswer page_answer(const PluginResult& result) {
  if (!result) return failed(result.error());
  return "{\"value\":" + json_text(*result) + "}";
}

// Only messages still to be parsed count towards unread_. Nothing is handed on from here, so a
// message already read should be added only behind one that is still waiting.
std::uint64_t PageInbox::add(std::size_t bytes, std::optional<util::Result<PageMessage>> read, HandOn hand_on) {
  const auto number = next_++;
  if (!read) unread_ += bytes;
  entries_.push_back(Entry{number, bytes, std::move(read), std::move(hand_on)});
  return number;
}

void PageInbox::read(std::uint64_t number, util::Result<PageMessage> message) {
  for (auto& e : entries_) {
    // An entry that was read before is passed over, so its bytes are not subtracted twice.
    if (e.number != number || e.read) continue;
    unread_ -= e.bytes;
    e.read = std::move(message);
    break;
  }
  hand_on_read();
}

void PageInbox::hand_on_read() {
  while (!entries_.empty() && entries_.front().read) {
    // Taken out before hand_on runs, since that call may lead back to this inbox and change the
    // queue. With message 1 unread and 2 and 3 read, nothing moves; once 1 is read, the loop hands
    // on 1, 2 and 3.
    auto entry = std::move(entries_.front());
    entries_.pop_front();
    entry.hand_on(std::move(*entry.read));
  }
}

void receive_page_message(Shell& shell, std::string_view window, std::string_view text, AnswerPage answer) {
  auto app = shell.app();
  auto caller = app.get_window(window);
  if (!caller) return;
  // The answer goes to the page that asked: a window made again under the label has a new web view.
  std::weak_ptr<WebView> page = caller->web_view();
  // Results may come from a runtime worker, but the backend's answer is a main-thread object: it is used
  // and let go of there, and the workers only share an empty holder once it has been used.
  auto pending = std::make_shared<AnswerPage>(std::move(answer));
  auto settle = [app, page, pending](PageAnswer result) {
    (void)app.run_on_main_thread([page, pending, result = std::move(result)]() mutable {
      // Emptying the holder lets the first result win: a second one finds no answer and does
      // nothing.
      auto answer = std::exchange(*pending, nullptr);
      if (answer && !page.expired()) answer(std::move(result));
    });
  };

  // The shell is held by reference and must outlive the messages waiting in the inbox; the label
  // is copied because `window` is only a view.
  auto hand_on = [&shell, label = std::string(window), settle](util::Result<PageMessage> message) {
    if (!message) return settle(failed(message.error()));
    if (auto* c = std::get_if<CommandMessage>(&*message)) {
      shell.invoke(label, std::move(c->command), InvokeBody(std::move(c->args)),
                   [settle](CommandResult r) { settle(page_answer(r)); });
      return;
    }
    auto& p = std::get<PluginMessage>(*message);
    shell.call_plugin(label, p.plugin, p.op, p.args, [settle](PluginResult r) { settle(page_answer(r)); });
  };

  auto inbox = caller->inbox();
  // Short messages, and those refused unread, are read here at once.
  if (text.size() <= kReadOnMainThreadBytes || text.size() > kMaxPageMessageBytes) {
    // With nothing waiting, the call can skip the queue. Otherwise it lines up, so that a short
    // message cannot overtake a long one still being parsed.
    if (inbox->empty()) return hand_on(read_page_message(text));
    inbox->add(text.size(), read_page_message(text), std::move(hand_on));
    return;
  }
  // A sum equal to the limit is still accepted. A refusal here settles at once and takes no place
  // in the queue.
  if (inbox->unread_bytes() + text.size() > kMaxUnreadBytes)
    return settle(failed(fmt::format("refused: {} bytes of this window's messages are still being read",
                                     inbox->unread_bytes())));
  const auto number = inbox->add(text.size(), std::nullopt, std::move(hand_on));
  // The worker needs its own copy of the text, since the view may not last beyond this call. It
  // holds the inbox weakly: if that is gone by the time parsing ends, the message is dropped.
  boost::asio::post(net::runtime(), [app, inbox = std::weak_ptr<PageInbox>(inbox), number, text = std::string(text)] {
    auto message = std::make_shared<util::Result<PageMessage>>(read_page_message(text));
    (void)app.run_on_main_thread([inbox, number, message] {
      if (auto i = inbox.lock()) i->read(number, std::move(*message));
    });
  });
}

}  // namespace shell
