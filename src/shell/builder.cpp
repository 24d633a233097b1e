/*
 * Words the refusal of an unrecognised command, passing its name through `util::echo`.
 */
#include "shell/builder.hpp"

#include <fmt/format.h>

#include "util/echo.hpp"

namespace shell {

std::string unknown_command_refusal(std::string_view command) {
  return fmt::format("command `{}` not found", util::echo(command));
}

}  // namespace shell
