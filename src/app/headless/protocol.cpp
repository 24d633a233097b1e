#include "app/headless/protocol.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <variant>

#include "util/base64.hpp"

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

void Session::request_arrived() {
  std::lock_guard g(mutex_);
  ++in_flight_;
}

void Session::done() {
  std::lock_guard g(mutex_);
  if (in_flight_ > 0) --in_flight_;
  if (in_flight_ == 0) idle_.notify_all();
}

bool Session::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  return idle_.wait_for(l, limit, [&] { return in_flight_ == 0; });
}

void Session::answer(const nlohmann::json& id, const util::Result<ojson>& result) {
  ojson line;
  line["id"] = id;
  line["ok"] = result.ok();
  if (result.ok()) {
    line["result"] = *result;
  } else {
    line["error"] = result.error();
  }
  out_(dump(line));
  done();
}

void Session::answer_command(const nlohmann::json& id, const shell::CommandResult& result) {
  if (!result.ok()) return answer(id, util::err(result.error()));
  if (auto* bytes = std::get_if<shell::Bytes>(&*result)) {
    ojson line;
    line["id"] = id;
    line["ok"] = true;
    line["bytes_b64"] = util::base64_encode(*bytes);
    out_(dump(line));
    done();
    return;
  }
  answer(id, std::get<ojson>(*result));
}

void Session::handle_line(std::string_view line) {
  // Ordered, so that a page's payload keeps the order of its members.
  ojson req;
  try {
    req = ojson::parse(line);
  } catch (const ojson::exception& e) {
    return answer(nullptr, util::err(fmt::format("unreadable request: {}", e.what())));
  }
  if (!req.is_object()) return answer(nullptr, util::err("unreadable request: not a JSON object"));
  const nlohmann::json id = req.contains("id") ? nlohmann::json(req["id"]) : nlohmann::json(nullptr);
  const std::string window = text_member(req, "window", "main");

  if (auto cmd = req.find("cmd"); cmd != req.end() && cmd->is_string()) {
    shell::InvokeBody body = nlohmann::json::object();
    if (auto raw = req.find("raw_b64"); raw != req.end()) {
      if (!raw->is_string()) return answer(id, util::err("`raw_b64` is not Base64 text"));
      auto bytes = util::base64_decode(raw->get<std::string_view>());
      if (!bytes) return answer(id, util::err("`raw_b64` is not Base64 text"));
      body = std::move(*bytes);
    } else if (auto args = req.find("args"); args != req.end()) {
      body = nlohmann::json(*args);
    }
    shell_.invoke(window, cmd->get<std::string>(), std::move(body),
                  [this, id](shell::CommandResult r) { answer_command(id, r); });
    return;
  }
  if (auto plugin = req.find("plugin"); plugin != req.end() && plugin->is_string()) {
    const auto args = req.contains("args") ? req["args"] : ojson::object();
    // An asynchronous operation answers later, from a runtime worker.
    shell_.call_plugin(window, plugin->get<std::string>(), text_member(req, "op", ""), args,
                       [this, id](shell::PluginResult r) { answer(id, r); });
    return;
  }
  if (auto sim = req.find("sim"); sim != req.end() && sim->is_string()) {
    std::optional<Action> action;
    {
      std::lock_guard g(registry().mutex);
      auto it = registry().actions.find(sim->get<std::string_view>());
      if (it != registry().actions.end()) action = it->second;
    }
    if (!action) return answer(id, util::err(fmt::format("unknown sim action `{}`", sim->get<std::string>())));
    const nlohmann::json request(req);
    if (auto* now = std::get_if<SimAction>(&*action)) return answer(id, (*now)(request));
    // The reply may come from another thread, once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::get<DeferredSimAction>(*action)(request, [this, id, answered](SimResult r) {
      if (!answered->exchange(true)) answer(id, r);
    });
    return;
  }
  answer(id, util::err("a request needs `cmd`, `plugin` or `sim`"));
}

}  // namespace app::headless
