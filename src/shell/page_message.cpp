#include "shell/page_message.hpp"

#include <memory>

#include "shell/shell.hpp"
#include "util/base64.hpp"
#include "util/json_strict.hpp"

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

util::Result<PageMessage> refused(std::string_view what) {
  return util::err("unreadable message from the page: " + std::string(what));
}

// Text that came from native code may carry invalid UTF-8: it reaches the page replaced, never as a
// broken script.
std::string literal(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string settle(std::uint64_t call, bool ok, const ojson& value) {
  return "window.__ORVANE__.answer(" + std::to_string(call) + (ok ? ",true," : ",false,") + literal(value) + ")";
}

}  // namespace

util::Result<PageMessage> read_page_message(std::string_view text, std::optional<std::uint64_t>& call) {
  call.reset();
  auto parsed = util::parse_strict_ordered(text);
  if (!parsed) return refused(parsed.error());
  if (!parsed->is_object()) return refused("not a JSON object");
  const ojson& m = *parsed;
  auto id = m.find("call");
  if (id == m.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
      id->get<std::uint64_t>() > kMaxCallId)
    return refused("`call` is not a whole number from 1 to 2^53");
  call = id->get<std::uint64_t>();

  ojson args = ojson::object();
  if (auto a = m.find("args"); a != m.end()) args = *a;
  auto cmd = m.find("cmd");
  auto plugin = m.find("plugin");
  if ((cmd != m.end()) == (plugin != m.end())) return refused("a message names either `cmd` or `plugin`");
  if (cmd != m.end()) {
    if (!cmd->is_string()) return refused("`cmd` is not text");
    return PageMessage{*call, CommandMessage{cmd->get<std::string>(), nlohmann::json(args)}};
  }
  auto op = m.find("op");
  if (!plugin->is_string() || op == m.end() || !op->is_string())
    return refused("`plugin` and `op` are not both text");
  return PageMessage{*call, PluginMessage{plugin->get<std::string>(), op->get<std::string>(), std::move(args)}};
}

std::string answer_script(std::uint64_t call, const CommandResult& result) {
  if (!result) return settle(call, false, result.error());
  if (auto* bytes = std::get_if<Bytes>(&*result))
    return "window.__ORVANE__.answerBytes(" + std::to_string(call) + ",\"" + util::base64_encode(*bytes) + "\")";
  return settle(call, true, std::get<ojson>(*result));
}

std::string answer_script(std::uint64_t call, const PluginResult& result) {
  if (!result) return settle(call, false, result.error());
  return settle(call, true, *result);
}

void receive_page_message(Shell& shell, std::string_view window, std::string_view text) {
  auto app = shell.app();
  auto caller = app.get_window(window);
  if (!caller) return;
  // The answer goes to the page that asked: a window made again under the label has a new web view.
  std::weak_ptr<WebView> page = caller->web_view();
  auto answer = [app, page](std::string script) {
    // Answers may come from a runtime worker; web views are touched on the main thread only.
    (void)app.run_on_main_thread([page, script = std::move(script)]() mutable {
      if (auto view = page.lock()) view->evaluate_script(std::move(script));
    });
  };

  std::optional<std::uint64_t> call;
  auto message = read_page_message(text, call);
  if (!message) {
    // Without a call id there is no promise to settle.
    if (call) answer(answer_script(*call, PluginResult(std::move(message).take_error())));
    return;
  }
  const auto id = message->call;
  if (auto* c = std::get_if<CommandMessage>(&message->request)) {
    shell.invoke(window, std::move(c->command), InvokeBody(std::move(c->args)),
                 [answer, id](CommandResult r) { answer(answer_script(id, r)); });
    return;
  }
  auto& p = std::get<PluginMessage>(message->request);
  shell.call_plugin(window, p.plugin, p.op, p.args, [answer, id](PluginResult r) { answer(answer_script(id, r)); });
}

}  // namespace shell
