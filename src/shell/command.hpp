#pragma once
// Command invocation from the pages: typed named arguments, a body on the main thread or the runtime,
// and exactly one answer (a JSON value, raw bytes or an English error message).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace shell {

using Bytes = std::vector<std::uint8_t>;

// The body of an invocation: a JSON object of arguments, or raw bytes.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

// What a command answers with on success. Objects keep their members in the order they were written.
using Reply = std::variant<nlohmann::ordered_json, Bytes>;
using CommandResult = util::Result<Reply>;
inline CommandResult null_reply() { return Reply{nlohmann::ordered_json(nullptr)}; }

enum class ArgType { String, Bool, F32, StringArray, StringPairArray };
enum class Need { Required, Optional };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  Need need = Need::Required;
};

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Arguments already checked against their specs, so the accessors cannot fail for a listed key.
class Args {
 public:
  Args() = default;
  explicit Args(nlohmann::json object) : v_(std::move(object)) {}

  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  float f32(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;
  std::optional<StringPairs> opt_pairs(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json v_ = nlohmann::json::object();
};

// Reads the arguments in the order of `specs`; the first faulty one gives the refusal, which names the
// key and the command.
util::Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs, const InvokeBody& body);

using MainBody = std::function<CommandResult(const Args&, const AppHandle&)>;
using RuntimeBody = std::function<boost::asio::awaitable<CommandResult>(Args, AppHandle)>;

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::variant<MainBody, RuntimeBody> body;
  // Runtime commands of one named group begin in the order they were invoked, so a stop invoked right
  // after a start always finds what that start claimed; empty: no order.
  std::string_view ordered_group = {};
};

}  // namespace shell
