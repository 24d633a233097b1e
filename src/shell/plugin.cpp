/*
 * Keeps plugin operations in a map under one joined key, and turns a call's raw JSON arguments
 * into typed values. An Operation found in the router carries the specs that read_plugin_args
 * checks; the first mismatch becomes an error text, otherwise the object is wrapped in PluginArgs.
 * The accessors there share one lookup and fall back to an empty value instead of failing.
 */
#include "shell/plugin.hpp"

#include <fmt/format.h>

#include "util/echo.hpp"

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

const char* expected_text(PluginArgType t) {
  switch (t) {
    case PluginArgType::String: return "a string";
    case PluginArgType::Bool: return "a boolean";
    case PluginArgType::Integer: return "a whole number";
    case PluginArgType::Number: return "a number";
    case PluginArgType::Object: return "an object";
    case PluginArgType::Any: return "a value";
  }
  return "a value";
}

// A whole number built from a signed C++ integer is not stored as unsigned, so its sign is checked
// here: 3 passes either way, -1 and 3.0 do not.
bool has_type(const ojson& v, PluginArgType t) {
  switch (t) {
    case PluginArgType::String: return v.is_string();
    case PluginArgType::Bool: return v.is_boolean();
    case PluginArgType::Integer: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case PluginArgType::Number: return v.is_number();
    case PluginArgType::Object: return v.is_object();
    case PluginArgType::Any: return true;
  }
  return false;
}

// The newline keeps the two names apart: without it {"ab", "c"} and {"a", "bc"} would share the
// key "abc".
std::string key(std::string_view plugin, std::string_view op) { return fmt::format("{}\n{}", plugin, op); }

}  // namespace

std::string operation_name(std::string_view plugin, std::string_view op) {
  return fmt::format("plugin operation `{}.{}`", util::echo(plugin), util::echo(op));
}

util::Result<PluginArgs> read_plugin_args(std::string_view plugin, std::string_view op,
                                          std::span<const PluginArgSpec> specs, const ojson& args) {
  // Arguments that are no object count as an empty one, so only a required spec can refuse them.
  // It is static because `obj` is a reference to it.
  static const ojson empty = ojson::object();
  const ojson& obj = args.is_object() ? args : empty;
  for (auto& s : specs) {
    auto it = obj.find(s.key);
    // Null counts as absent only for an optional argument; for a required one it goes on to the
    // type check, where `Any` accepts it and a string spec answers "got null".
    const bool absent = it == obj.end() || (s.need == Need::Optional && it->is_null());
    if (absent) {
      if (s.need == Need::Required)
        return util::err(
            fmt::format("{} refused argument `{}`: missing required argument", operation_name(plugin, op), s.key));
      continue;
    }
    if (!has_type(*it, s.type))
      return util::err(fmt::format("{} refused argument `{}`: expected {}, got {}", operation_name(plugin, op), s.key,
                                   expected_text(s.type), it->type_name()));
  }
  // The whole object is copied, so keys that no spec lists are kept too, unchecked.
  return PluginArgs(obj);
}

// The pointer leads into `v_` and is good only while this object lives.
const ojson* PluginArgs::find(std::string_view key) const {
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string PluginArgs::str(std::string_view key) const { return opt_str(key).value_or(std::string{}); }

std::optional<std::string> PluginArgs::opt_str(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> PluginArgs::opt_bool(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// 0 stands for absent or mistyped as well as for a real 0.
std::uint64_t PluginArgs::integer(std::string_view key) const {
  auto* v = find(key);
  if (!v || !has_type(*v, PluginArgType::Integer)) return 0;
  return v->get<std::uint64_t>();
}

std::optional<double> PluginArgs::opt_number(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

ojson PluginArgs::value(std::string_view key) const {
  auto* v = find(key);
  return v ? *v : ojson(nullptr);
}

// Adding the same pair again replaces the earlier operation.
void PluginRouter::add(std::string_view plugin, std::string_view op, Operation operation) {
  ops_.insert_or_assign(key(plugin, op), std::move(operation));
}

const Operation* PluginRouter::find(std::string_view plugin, std::string_view op) const {
  auto it = ops_.find(key(plugin, op));
  return it == ops_.end() ? nullptr : &it->second;
}

}  // namespace shell
