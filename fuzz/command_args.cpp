// The command argument reader with arbitrary arguments against every command's argument spec: a refusal
// names the command and an argument, and accepted arguments reach the body as they were sent.
//
// Input: one byte choosing the command, then the argument text; text that is not JSON is sent as raw bytes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "check.hpp"
#include "command_surface.hpp"
#include "util/json_strict.hpp"

namespace {

using nlohmann::json;
using shell::ArgType;

// The argument as the body receives it: nullptr when absent or null.
const json* sent(const shell::InvokeBody& body, std::string_view key) {
  const auto* object = std::get_if<json>(&body);
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() || it->is_null() ? nullptr : &*it;
}

void check_value(const shell::Args& args, const shell::ArgSpec& spec, const json* value) {
  switch (spec.type) {
    case ArgType::String: {
      const auto v = args.opt_str(spec.key);
      FUZZ_CHECK(value ? v == value->get<std::string>() : !v);
      break;
    }
    case ArgType::Bool: {
      const auto v = args.opt_bool(spec.key);
      FUZZ_CHECK(value ? v == value->get<bool>() : !v);
      break;
    }
    case ArgType::F32:
      FUZZ_CHECK(!std::isnan(args.f32(spec.key)));
      break;
    case ArgType::StringArray: {
      const auto v = args.opt_strings(spec.key);
      FUZZ_CHECK(value ? v == value->get<std::vector<std::string>>() : !v);
      break;
    }
    case ArgType::StringPairArray: {
      const auto v = args.opt_pairs(spec.key);
      FUZZ_CHECK(value ? v && v->size() == value->size() : !v);
      for (std::size_t i = 0; v && i < v->size(); ++i)
        FUZZ_CHECK((*v)[i].first == (*value)[i][0] && (*v)[i].second == (*value)[i][1]);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& surface = testsupport::command_surface();
  const auto& row = surface[data[0] % surface.size()];
  const auto text = fuzzcheck::text(data + 1, size - 1);
  shell::InvokeBody body = shell::Bytes(data + 1, data + size);
  if (auto parsed = util::parse_strict(text)) body = std::move(*parsed);

  const auto args = shell::read_args(row.name, row.args, body);
  if (!args) {
    FUZZ_CHECK(args.error().find(fmt::format("`{}`", row.name)) != std::string::npos);
    FUZZ_CHECK(std::ranges::any_of(row.args, [&](const shell::ArgSpec& spec) {
      return args.error().find(fmt::format("`{}`", spec.key)) != std::string::npos;
    }));
    return 0;
  }
  for (const auto& spec : row.args) {
    const json* value = sent(body, spec.key);
    FUZZ_CHECK(value || spec.need == shell::Need::Optional);
    check_value(*args, spec, value);
  }
  return 0;
}
