#pragma once
// The rows of the live-transcription commands this module answers, in the order of the command table.
#include <vector>

#include "shell/command.hpp"

namespace soniox {

std::vector<shell::CommandRow> command_rows();

}  // namespace soniox
