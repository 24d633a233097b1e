/*
 * Checks a command's arguments against its specs, then gives typed access to them. `read_args`
 * refuses at the first spec that fails and otherwise wraps the whole object in `Args`, including
 * keys no spec names. The getters go through `Args::find` and turn an absent, null or wrongly
 * typed value into nullopt or a default. They look at the outer type only, so array elements rely
 * on the earlier check.
 */
#include "shell/command.hpp"

#include <fmt/format.h>

namespace shell {
namespace {

const char* expected_text(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::F32: return "a number";
    case ArgType::StringArray: return "an array of strings";
    case ArgType::StringPairArray: return "an array of [string, string] pairs";
  }
  return "a value";
}

bool has_type(const nlohmann::json& v, ArgType t) {
  switch (t) {
    case ArgType::String: return v.is_string();
    case ArgType::Bool: return v.is_boolean();
    // Integers pass too; `Args::f32` converts them, with the rounding of a float.
    case ArgType::F32: return v.is_number();
    case ArgType::StringArray:
      if (!v.is_array()) return false;
      for (auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::StringPairArray:
      if (!v.is_array()) return false;
      for (auto& e : v)
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return false;
      return true;
  }
  return false;
}

util::Error refusal(std::string_view command, std::string_view key, std::string_view why) {
  return util::err(fmt::format("command `{}` refused argument `{}`: {}", command, key, why));
}

}  // namespace

util::Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs, const InvokeBody& body) {
  if (std::holds_alternative<Bytes>(body)) {
    // Raw bytes carry no keys: only a command without required arguments can take them.
    for (auto& s : specs)
      if (s.need == Need::Required) return refusal(command, s.key, "expected a JSON object of arguments, got raw bytes");
    return Args{};
  }
  const auto& obj = std::get<nlohmann::json>(body);
  if (!obj.is_object()) {
    // Any JSON that is not an object, such as null or an array, is accepted when nothing is
    // required, and its content is dropped.
    for (auto& s : specs)
      if (s.need == Need::Required) return refusal(command, s.key, "expected a JSON object of arguments");
    return Args{};
  }
  for (auto& s : specs) {
    auto it = obj.find(s.key);
    // Null counts as absent for an optional argument only. A required one goes on to the type
    // check and is refused with "got null".
    const bool absent = it == obj.end() || (s.need == Need::Optional && it->is_null());
    if (absent) {
      if (s.need == Need::Required) return refusal(command, s.key, "missing required argument");
      continue;
    }
    if (!has_type(*it, s.type))
      return refusal(command, s.key, fmt::format("expected {}, got {}", expected_text(s.type), it->type_name()));
  }
  return Args(obj);
}

// The pointer refers into `v_`, so it must not outlive this object.
const nlohmann::json* Args::find(std::string_view key) const {
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent argument and an empty string look the same here; `opt_str` tells them apart.
std::string Args::str(std::string_view key) const { return opt_str(key).value_or(std::string{}); }

std::optional<std::string> Args::opt_str(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const { return opt_bool(key).value_or(false); }

std::optional<bool> Args::opt_bool(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

float Args::f32(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_number()) return 0.0f;
  return v->get<float>();
}

std::vector<std::string> Args::strings(std::string_view key) const {
  return opt_strings(key).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> Args::opt_strings(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  // A non-string element would throw here, so the key must have been checked as `StringArray`.
  return v->get<std::vector<std::string>>();
}

std::optional<StringPairs> Args::opt_pairs(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  StringPairs out;
  out.reserve(v->size());
  // Indexes both elements unchecked, relying on the `StringPairArray` check that each entry is an
  // array of exactly two strings.
  for (auto& e : *v) out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

}  // namespace shell
