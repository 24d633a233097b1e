#pragma once
// Plugin operations called by the pages: a router keyed by {plugin, operation}, each operation with the
// typed arguments it reads and a handler that answers once, on the main thread or as a runtime task.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/command.hpp"
#include "util/result.hpp"

namespace shell {

using PluginResult = util::Result<nlohmann::ordered_json>;
using PluginResponder = std::function<void(PluginResult)>;

// `Any` takes every JSON value; `Object` a JSON object; `Integer` a whole number that fits 64 bits unsigned.
enum class PluginArgType { String, Bool, Integer, Number, Object, Any };

struct PluginArgSpec {
  std::string_view key;
  PluginArgType type;
  Need need = Need::Required;
};

// Arguments already checked against their specs, so the accessors cannot fail for a listed key. An
// optional argument sent as null reads as absent.
class PluginArgs {
 public:
  PluginArgs() = default;
  explicit PluginArgs(nlohmann::ordered_json object) : v_(std::move(object)) {}

  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::uint64_t integer(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  // The value as sent; null when absent.
  nlohmann::ordered_json value(std::string_view key) const;

 private:
  const nlohmann::ordered_json* find(std::string_view key) const;
  nlohmann::ordered_json v_ = nlohmann::ordered_json::object();
};

// Reads `args` in the order of `specs`; the first faulty one gives the refusal, which names the key and
// the operation.
util::Result<PluginArgs> read_plugin_args(std::string_view plugin, std::string_view op,
                                          std::span<const PluginArgSpec> specs, const nlohmann::ordered_json& args);

// One call as the handler sees it: who calls, with what, and the scope the capability gives the plugin.
struct PluginCall {
  std::string window;
  PluginArgs args;
  std::vector<std::string> scope;
};

using SyncOperation = std::function<PluginResult(const PluginCall&)>;
using AsyncOperation = std::function<boost::asio::awaitable<PluginResult>(PluginCall)>;

struct Operation {
  std::vector<PluginArgSpec> args;
  std::variant<SyncOperation, AsyncOperation> body;
};

class PluginRouter {
 public:
  void add(std::string_view plugin, std::string_view op, Operation operation);
  const Operation* find(std::string_view plugin, std::string_view op) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

// "plugin operation `window.hide`", the start of every message about one operation.
std::string operation_name(std::string_view plugin, std::string_view op);

}  // namespace shell
