#pragma once
// The rows of the five keyboard commands (injection, permission, settings, focus, Fn listener), in the
// order of the command table.
#include <vector>

#include "shell/command.hpp"

namespace keyboard {

std::vector<shell::CommandRow> command_rows();

}  // namespace keyboard
