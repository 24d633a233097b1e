#pragma once
// The command table: every native command the pages may invoke, composed from each module's rows.
#include <vector>

#include "shell/command.hpp"

namespace app {

// Made once, on first use; rows keep their modules' order.
const std::vector<shell::CommandRow>& command_table();

}  // namespace app
