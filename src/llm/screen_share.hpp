#pragma once
// Screen-share protection: every window of the application kept out of screen capture and screen
// sharing, or put back. The shell's windows get content protection through the shell, and every window
// of the process, the shell's or not, its sharing type.
#include <vector>

#include "shell/app.hpp"
#include "shell/command.hpp"

namespace llm {

enum class Protection { On, Off };

// On the main thread. A window that cannot be changed is skipped.
void set_all_windows_protection(const shell::AppHandle& app, Protection protection);

// set_all_windows_content_protected, set_all_windows_content_unprotected.
std::vector<shell::CommandRow> screen_share_command_rows();

}  // namespace llm
