#pragma once
// The rows of the assistant's commands, in the order of the command table.
#include <vector>

#include "shell/command.hpp"

namespace llm {

std::vector<shell::CommandRow> command_rows();

}  // namespace llm
