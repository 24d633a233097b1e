#pragma once
// What the program hands the shell before it runs: the plugins in their order, the command handler,
// the menu-event handler and the setup step.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/command.hpp"

namespace shell {

using Responder = std::function<void(CommandResult)>;

// One command invocation from a page.
struct Invocation {
  std::string command;
  InvokeBody body;
  AppHandle app;
  std::string window;
  Responder respond;
};

// Returns whether it recognised the command; when it did, it answers through `respond` exactly once.
using InvokeHandler = std::function<bool(Invocation&)>;
using MenuEventHandler = std::function<void(const AppHandle&, std::string_view id)>;
using SetupHook = std::function<util::Result<void>(const AppHandle&)>;

// The shell's refusal of a command no handler recognised.
std::string unknown_command_refusal(std::string_view command);

class Builder {
 public:
  // Plugins are registered by name with their default settings; settings come from the context.
  Builder& plugin(std::string name) {
    plugins_.push_back(std::move(name));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    invoke_ = std::move(h);
    return *this;
  }
  Builder& on_menu_event(MenuEventHandler h) {
    menu_ = std::move(h);
    return *this;
  }
  Builder& setup(SetupHook h) {
    setup_ = std::move(h);
    return *this;
  }

  const std::vector<std::string>& plugins() const { return plugins_; }
  const InvokeHandler& invoke() const { return invoke_; }
  const MenuEventHandler& menu_handler() const { return menu_; }
  const SetupHook& setup_hook() const { return setup_; }

 private:
  std::vector<std::string> plugins_;
  InvokeHandler invoke_;
  MenuEventHandler menu_;
  SetupHook setup_;
};

}  // namespace shell
