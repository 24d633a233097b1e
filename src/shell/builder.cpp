#include "shell/builder.hpp"

#include <fmt/format.h>

namespace shell {

std::string unknown_command_refusal(std::string_view command) { return fmt::format("command `{}` not found", command); }

}  // namespace shell
