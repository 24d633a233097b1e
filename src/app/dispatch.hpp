#pragma once
// The one command handler the shell calls for every invocation of every window.
#include "shell/builder.hpp"

namespace app {

// On the main thread. Matches the name exactly; for a known name it answers exactly once: before it
// returns for a main-thread command, later from a runtime worker for a runtime command. Returns whether
// the name was known; an unknown invocation is left untouched for the shell to refuse.
bool dispatch_command(shell::Invocation& invocation);

}  // namespace app
