#include "app/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "net/runtime.hpp"

namespace app {
namespace {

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

// The strand of an ordered group: a command's first steps, up to its first wait, run before those of any
// command of the group invoked after it, whichever worker is free first.
// Never freed: a strand outliving the runtime's pool at exit would reach into it.
boost::asio::any_io_executor group_strand(std::string_view group) {
  static std::mutex mutex;
  static auto* strands = new std::map<std::string, boost::asio::any_io_executor, std::less<>>;
  std::lock_guard g(mutex);
  auto it = strands->find(group);
  if (it == strands->end())
    it = strands->emplace(std::string(group), boost::asio::make_strand(net::runtime_executor())).first;
  return it->second;
}

}  // namespace

CommandIndex::CommandIndex(const std::vector<shell::CommandRow>& table) {
  for (auto& row : table) rows_.emplace(row.name, &row);
}

const shell::CommandRow* CommandIndex::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : it->second;
}

bool dispatch_command(shell::Invocation& inv) {
  static const CommandIndex index(command_table());
  return dispatch(index, inv);
}

bool dispatch(const CommandIndex& index, shell::Invocation& inv) {
  const auto* row = index.find(inv.command);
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
  auto task = run_task(row, std::move(inv.body), inv.app, std::move(respond));
  if (row->ordered_group.empty())
    net::spawn(std::move(task), std::string(row->name));
  else
    net::spawn(group_strand(row->ordered_group), std::move(task), std::string(row->name));
  return true;
}

}  // namespace app
