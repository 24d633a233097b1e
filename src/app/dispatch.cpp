#include "app/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <unordered_map>

#include "app/command_table.hpp"
#include "net/runtime.hpp"

namespace app {
namespace {

const shell::CommandRow* find_row(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const shell::CommandRow*> m;
    for (auto& row : command_table()) m.emplace(row.name, &row);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

shell::CommandResult failed(std::string_view command, std::string_view what) {
  return util::err(fmt::format("command `{}` failed: {}", command, what));
}

boost::asio::awaitable<void> run_task(const shell::CommandRow* row, shell::InvokeBody body, shell::AppHandle app,
                                      shell::Responder respond) {
  shell::CommandResult result = util::err("");
  try {
    auto args = shell::read_args(row->name, row->args, body);
    if (!args) {
      result = std::move(args).take_error();
    } else {
      result = co_await std::get<shell::RuntimeBody>(row->body)(std::move(*args), std::move(app));
    }
  } catch (const std::exception& e) {
    // A body that throws still owes its page an answer.
    result = failed(row->name, e.what());
  }
  respond(std::move(result));
}

}  // namespace

bool dispatch_command(shell::Invocation& inv) {
  const auto* row = find_row(inv.command);
  if (!row) return false;
  auto respond = std::move(inv.respond);
  if (auto* main = std::get_if<shell::MainBody>(&row->body)) {
    auto args = shell::read_args(row->name, row->args, inv.body);
    if (!args) {
      respond(std::move(args).take_error());
      return true;
    }
    shell::CommandResult result = util::err("");
    try {
      result = (*main)(*args, inv.app);
    } catch (const std::exception& e) {
      result = failed(row->name, e.what());
    }
    respond(std::move(result));
    return true;
  }
  net::spawn(run_task(row, std::move(inv.body), inv.app, std::move(respond)), std::string(row->name));
  return true;
}

}  // namespace app
