#pragma once
// Injection of a dictation's text into the focused application, the Accessibility permission check and
// the System Settings privacy panes.
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.hpp"

namespace keyboard {

// The anchor of a privacy pane's settings URL, looked up byte for byte; nullopt for an unknown pane.
std::optional<std::string_view> pane_anchor(std::string_view pane);
// "x-apple.systempreferences:com.apple.preference.security?" followed by the anchor.
std::string settings_url(std::string_view anchor);

// {mode, role}: "typed", "clipboard" or "skipped".
shell::CommandResult voice_typing_inject_text(const shell::Args& args, const shell::AppHandle& app);
// {accessibility, prompted}.
shell::CommandResult voice_typing_check_permission(const shell::Args& args, const shell::AppHandle& app);
shell::CommandResult voice_typing_open_settings(const shell::Args& args, const shell::AppHandle& app);

}  // namespace keyboard
