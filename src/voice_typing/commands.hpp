#pragma once
// The rows of the six dictation commands, in the order of the command table.
#include <vector>

#include "shell/command.hpp"

namespace voice_typing {

std::vector<shell::CommandRow> command_rows();

}  // namespace voice_typing
