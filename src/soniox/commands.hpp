#pragma once
// The rows of the seventeen live-transcription commands, in the order of the command table.
#include <vector>

#include "shell/command.hpp"

namespace soniox {

std::vector<shell::CommandRow> command_rows();

}  // namespace soniox
