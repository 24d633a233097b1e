#pragma once
// Ends the process after an unrecoverable start-up or setup failure: the message as one line on standard
// error, then exit status 101.
#include <string_view>

namespace app {

[[noreturn]] void fatal(std::string_view message);

}  // namespace app
