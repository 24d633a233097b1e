/*
 * Registers the actions that set up and inspect the simulated system services: accessibility and
 * event taps, pasteboard, keyboard events, workspace and launcher. Apart from `fn` and `opened`, a
 * handler first applies the fields present in the request and then answers with the state it reads
 * afterwards, so a request without fields changes no setting. The `field` helper tells an absent
 * key from a null one, and `apply` and `apply_nullable` build on that difference. `fn` is
 * deferred, because its result arrives through a callback.
 */
#include "app/headless/system_sim_actions.hpp"

#include <fmt/format.h>

#include <set>

#include "app/headless/protocol.hpp"
#include "util/json_strict.hpp"

namespace app::headless {
namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// Reads `key` when present: null gives an empty optional, a value of another type an error.
template <class T>
util::Result<std::optional<std::optional<T>>> field(const json& req, const char* key) {
  // The outer optional says whether the key is there, the inner one whether it is non-null. For a
  // bool, {} gives an empty outer one, {"k":null} a full outer with an empty inner one, and
  // {"k":true} fills both.
  auto it = req.find(key);
  if (it == req.end()) return std::optional<std::optional<T>>();
  if (it->is_null()) return std::optional<std::optional<T>>(std::optional<T>());
  auto v = util::Record::convert<T>(*it);
  if (!v) return util::err(fmt::format("`{}` has the wrong type", key));
  return std::optional<std::optional<T>>(std::move(v));
}

// Applies a present, non-null field with `set`.
template <class T, class Set>
util::Result<void> apply(const json& req, const char* key, Set set) {
  auto f = field<T>(req, key);
  if (!f) return std::move(f).take_error();
  // The stars peel off one layer each: the result, then presence, then null. An absent or null
  // field therefore leaves the setting as it was.
  if (*f && **f) set(std::move(***f));
  return {};
}

// Applies a present field, null included, with `set`.
template <class T, class Set>
util::Result<void> apply_nullable(const json& req, const char* key, Set set) {
  auto f = field<T>(req, key);
  if (!f) return std::move(f).take_error();
  // Null reaches `set` as an empty optional, which is how a request clears a setting such as
  // `focused_role`; an absent key does not call `set`.
  if (*f) set(std::move(**f));
  return {};
}

ojson ax_state(const platform::sim::SimSystemServices& s) {
  ojson j;
  j["trusted"] = s.accessibility->trusted();
  j["prompt_grants"] = s.accessibility->prompt_grants();
  auto role = s.accessibility->focused_role();
  j["focused_role"] = role ? ojson(*role) : ojson(nullptr);
  j["tap_fails"] = s.event_taps->tap_fails();
  j["source_fails"] = s.event_taps->source_fails();
  j["prompts"] = s.accessibility->prompts();
  j["taps_created"] = s.event_taps->taps_created();
  return j;
}

SimResult ax(const platform::sim::SimSystemServices& s, const json& req) {
  // The braced list is evaluated in full, left to right, before the loop looks at a result. So the
  // valid fields of a refused request are applied too, and the error returned is that of the first
  // bad field in this order.
  for (auto r : {apply<bool>(req, "trusted", [&](bool v) { s.accessibility->set_trusted(v); }),
                 apply<bool>(req, "prompt_grants", [&](bool v) { s.accessibility->set_prompt_grants(v); }),
                 apply_nullable<std::string>(req, "focused_role",
                                             [&](std::optional<std::string> v) { s.accessibility->set_focused_role(std::move(v)); }),
                 apply<bool>(req, "tap_fails", [&](bool v) { s.event_taps->set_tap_fails(v); }),
                 apply<bool>(req, "source_fails", [&](bool v) { s.event_taps->set_source_fails(v); })})
    if (!r) return std::move(r).take_error();
  return ax_state(s);
}

SimResult pasteboard(const platform::sim::SimSystemServices& s, const json& req) {
  auto& board = *s.pasteboard;
  // Applied in the order listed, so a request with both `set_text` and a true `set_image` sets the
  // image last. A false `set_image` does nothing.
  for (auto r : {apply<std::string>(req, "set_text", [&](std::string v) { board.set_text(std::move(v)); }),
                 apply<bool>(req, "set_image", [&](bool v) { if (v) board.set_image(); }),
                 apply_nullable<std::string>(req, "open_error",
                                             [&](std::optional<std::string> v) { board.set_open_error(std::move(v)); }),
                 apply_nullable<std::string>(req, "write_error",
                                             [&](std::optional<std::string> v) { board.set_write_error(std::move(v)); })})
    if (!r) return std::move(r).take_error();
  const auto contents = board.contents();
  ojson j;
  // `text` is null unless the board holds text, so an empty text can be told from an image by this
  // field as well as by `kind`.
  j["text"] = contents.kind == platform::sim::SimPasteboard::Kind::Text ? ojson(contents.text) : ojson(nullptr);
  j["kind"] = platform::sim::kind_name(contents.kind);
  j["writes"] = board.writes();
  return j;
}

SimResult key_events(const platform::sim::SimSystemServices& s, const json& req) {
  if (auto r = apply<bool>(req, "source_fails", [&](bool v) { s.keyboard_events->set_source_fails(v); }); !r)
    return std::move(r).take_error();
  if (auto it = req.find("fail_events"); it != req.end()) {
    if (!it->is_array()) return util::err("`fail_events` must be an array of {key, down}");
    // The new set is built completely before it is handed over, so a bad entry leaves the failing
    // events as they were. Entries that repeat the same key and direction collapse into one.
    std::set<std::pair<std::uint16_t, bool>> failing;
    for (const auto& e : *it) {
      util::Record rec(e);
      // Read wider than the 16 bits it is kept in, so that the range check below can see a value
      // too large: 65536 is refused, where a direct cast would make it 0.
      const auto key = rec.required<std::uint32_t>("key");
      const auto down = rec.required<bool>("down");
      if (!rec.ok() || key > UINT16_MAX) return util::err("`fail_events` must be an array of {key, down}");
      failing.emplace(static_cast<std::uint16_t>(key), down);
    }
    s.keyboard_events->set_failing_events(std::move(failing));
  }
  ojson out = ojson::array();
  for (const auto& k : s.keyboard_events->take_posted()) out.push_back({{"key", k.key}, {"down", k.down}, {"flags", k.flags}});
  return out;
}

SimResult workspace(const platform::sim::SimSystemServices& s, const json& req) {
  if (auto r = apply_nullable<std::int64_t>(req, "frontmost",
                                            [&](std::optional<std::int64_t> pid) {
                                              s.workspace->set_frontmost(pid ? std::optional(static_cast<std::int32_t>(*pid))
                                                                             : std::nullopt);
                                            });
      !r)
    return std::move(r).take_error();
  // Unlike `frontmost`, a null here is refused, as it is not an array; an empty array is how to
  // say that nothing runs.
  if (auto it = req.find("running"); it != req.end()) {
    if (!it->is_array()) return util::err("`running` must be an array of process ids");
    std::set<std::int32_t> pids;
    for (const auto& p : *it) {
      // Checked first because `get` would convert a fraction without complaint, turning 12.5 into
      // 12.
      if (!p.is_number_integer()) return util::err("`running` must be an array of process ids");
      pids.insert(p.get<std::int32_t>());
    }
    s.workspace->set_running(std::move(pids));
  }
  ojson j;
  j["activated"] = s.workspace->activated();
  return j;
}

}  // namespace

// The handlers capture copies, so the `services` object passed in need not outlive this call.
void register_system_sim_actions(const platform::sim::SimSystemServices& services) {
  register_deferred_sim_action("fn", [taps = services.event_taps](const json& req, SimReply reply) {
    auto flags = field<std::uint64_t>(req, "flags");
    // Absent, null and wrongly typed `flags` share one error. Returning here keeps to a single
    // reply, since the callback below would send another.
    if (!flags || !*flags || !**flags) return reply(util::err("`flags` must be a non-negative integer"));
    taps->post_flags_changed(***flags, [reply](bool delivered) { reply(ojson{{"delivered", delivered}}); });
  });
  register_sim_action("ax", [services](const json& req) { return ax(services, req); });
  register_sim_action("pasteboard", [services](const json& req) { return pasteboard(services, req); });
  register_sim_action("key_events", [services](const json& req) { return key_events(services, req); });
  register_sim_action("workspace", [services](const json& req) { return workspace(services, req); });
  register_sim_action("opened", [launcher = services.launcher](const json&) -> SimResult {
    return ojson(launcher->opened());
  });
}

}  // namespace app::headless
