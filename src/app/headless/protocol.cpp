#include "app/headless/protocol.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <variant>

#include "app/headless/request.hpp"
#include "util/base64.hpp"
#include "util/echo.hpp"

namespace app::headless {
namespace {

using ojson = nlohmann::ordered_json;
using Action = std::variant<SimAction, DeferredSimAction>;

struct Registry {
  std::mutex mutex;
  std::map<std::string, Action, std::less<>> actions;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string text_member(const ojson& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const char* const kExiting = "orvane-headless is exiting before this request was answered";

ojson answer_line(const nlohmann::json& id, bool ok, const char* key, ojson value) {
  ojson line;
  line["id"] = id;
  line["ok"] = ok;
  line[key] = std::move(value);
  return line;
}

}  // namespace

void register_sim_action(std::string name, SimAction action) {
  std::lock_guard g(registry().mutex);
  registry().actions[std::move(name)] = std::move(action);
}

void register_deferred_sim_action(std::string name, DeferredSimAction action) {
  std::lock_guard g(registry().mutex);
  registry().actions[std::move(name)] = std::move(action);
}

LineSink stdout_sink() {
  return [](std::string_view line) {
    static std::mutex m;
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    std::lock_guard g(m);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
  };
}

Session::Session(shell::Shell& shell, LineSink out) : shell_(shell), out_(std::move(out)) {
  listener_ = shell_.app().app().add_listener(
      [sink = out_](std::string_view event, const ojson& payload, std::optional<std::string_view> target) {
        ojson line;
        line["event"] = event;
        line["payload"] = payload;
        if (target) line["window"] = *target;
        sink(dump(line));
      });
}

Session::~Session() { shell_.app().app().remove_listener(listener_); }

void Session::ready() {
  ojson line;
  line["ready"] = true;
  line["version"] = shell_.context().version_text;
  out_(dump(line));
}

struct Session::Request {
  std::uint64_t ticket;
  // The request object, or why the line is refused.
  util::Result<ojson> body;
};

Session::Request Session::read(std::string_view line) {
  nlohmann::json id;
  auto body = read_request(line, id);
  std::lock_guard g(mutex_);
  const auto ticket = next_ticket_++;
  owed_.emplace(ticket, std::move(id));
  return {ticket, std::move(body)};
}

bool Session::submit(std::string_view line) {
  // Read here, so a long line keeps the main thread free; shared, so the task stays cheap to copy.
  auto request = std::make_shared<Request>(read(line));
  return shell_.app().run_on_main_thread([this, request] { handle(std::move(*request)); }).ok();
}

void Session::handle_line(std::string_view line) { handle(read(line)); }

bool Session::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  return idle_.wait_for(l, limit, [&] { return owed_.empty(); });
}

void Session::finish(std::chrono::milliseconds limit) {
  if (wait_idle(limit)) return;
  std::lock_guard g(mutex_);
  for (const auto& [ticket, id] : owed_) out_(dump(answer_line(id, false, "error", kExiting)));
  owed_.clear();
  idle_.notify_all();
}

bool Session::owed(std::uint64_t ticket) {
  std::lock_guard g(mutex_);
  return owed_.contains(ticket);
}

void Session::write_answer(std::uint64_t ticket, bool ok, const char* key, ojson value) {
  // Written under the lock, so that an answer is either written here or owed to `finish`, never both.
  std::lock_guard g(mutex_);
  auto it = owed_.find(ticket);
  if (it == owed_.end()) return;
  out_(dump(answer_line(it->second, ok, key, std::move(value))));
  owed_.erase(it);
  if (owed_.empty()) idle_.notify_all();
}

void Session::answer(std::uint64_t ticket, const util::Result<ojson>& result) {
  if (result.ok()) return write_answer(ticket, true, "result", *result);
  write_answer(ticket, false, "error", result.error());
}

void Session::answer_command(std::uint64_t ticket, const shell::CommandResult& result) {
  if (!result.ok()) return answer(ticket, util::err(result.error()));
  if (auto* bytes = std::get_if<shell::Bytes>(&*result)) {
    return write_answer(ticket, true, "bytes_b64", util::base64_encode(*bytes));
  }
  answer(ticket, std::get<ojson>(*result));
}

void Session::handle(Request request) {
  const auto ticket = request.ticket;
  // A request still waiting for the main thread at exit has had its answer already.
  if (!owed(ticket)) return;
  if (!request.body) return answer(ticket, std::move(request.body).take_error());
  const ojson& req = *request.body;
  const std::string window = text_member(req, "window", "main");

  if (auto cmd = req.find("cmd"); cmd != req.end() && cmd->is_string()) {
    shell::InvokeBody body = nlohmann::json::object();
    if (auto raw = req.find("raw_b64"); raw != req.end()) {
      if (!raw->is_string()) return answer(ticket, util::err("`raw_b64` is not Base64 text"));
      auto bytes = util::base64_decode(raw->get<std::string_view>());
      if (!bytes) return answer(ticket, util::err("`raw_b64` is not Base64 text"));
      body = std::move(*bytes);
    } else if (auto args = req.find("args"); args != req.end()) {
      body = nlohmann::json(*args);
    }
    shell_.invoke(window, cmd->get<std::string>(), std::move(body),
                  [this, ticket](shell::CommandResult r) { answer_command(ticket, r); });
    return;
  }
  if (auto plugin = req.find("plugin"); plugin != req.end() && plugin->is_string()) {
    const auto args = req.contains("args") ? req["args"] : ojson::object();
    // An asynchronous operation answers later, from a runtime worker.
    shell_.call_plugin(window, plugin->get<std::string>(), text_member(req, "op", ""), args,
                       [this, ticket](shell::PluginResult r) { answer(ticket, r); });
    return;
  }
  if (auto sim = req.find("sim"); sim != req.end() && sim->is_string()) {
    std::optional<Action> action;
    {
      std::lock_guard g(registry().mutex);
      auto it = registry().actions.find(sim->get<std::string_view>());
      if (it != registry().actions.end()) action = it->second;
    }
    if (!action) {
      return answer(ticket, util::err(fmt::format("unknown sim action `{}`", util::echo(sim->get<std::string>()))));
    }
    const nlohmann::json sim_request(req);
    if (auto* now = std::get_if<SimAction>(&*action)) return answer(ticket, (*now)(sim_request));
    // The reply may come from another thread; a second reply finds nothing owed.
    std::get<DeferredSimAction>(*action)(sim_request, [this, ticket](SimResult r) { answer(ticket, r); });
    return;
  }
  answer(ticket, util::err("a request needs `cmd`, `plugin` or `sim`"));
}

}  // namespace app::headless
