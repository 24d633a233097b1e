#pragma once
// The one command handler the shell calls for every invocation of every window.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/builder.hpp"

namespace app {

// Rows of a command table by exact, case-sensitive name.
class CommandIndex {
 public:
  explicit CommandIndex(const std::vector<shell::CommandRow>& table);
  const shell::CommandRow* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const shell::CommandRow*> rows_;
};

// On the main thread. For a known name it answers exactly once: before it returns for a main-thread
// command, later from a runtime worker for a runtime command. Returns whether the name was known; an
// unknown invocation is left untouched for the shell to refuse.
bool dispatch(const CommandIndex& index, shell::Invocation& invocation);

// `dispatch` over the application's command table.
bool dispatch_command(shell::Invocation& invocation);

}  // namespace app
