#pragma once
// The heads-up display's text: the main page writes it, the display polls it.
#include "shell/command.hpp"

namespace voice_typing {

shell::CommandResult voice_typing_get_hud_text(const shell::Args& args, const shell::AppHandle& app);
shell::CommandResult voice_typing_set_hud_text(const shell::Args& args, const shell::AppHandle& app);

}  // namespace voice_typing
