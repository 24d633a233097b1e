/*
 * Lists the keyboard commands as rows that join a name, the single argument it takes if any, and a
 * handler wrapped in `MainBody`. The focus and Fn key handlers come from `fn_listener`, which
 * keeps the state they share.
 */
#include "keyboard/commands.hpp"

#include "keyboard/fn_listener.hpp"
#include "keyboard/inject.hpp"

namespace keyboard {

std::vector<shell::CommandRow> command_rows() {
  using shell::ArgType;
  using shell::MainBody;
  return {
      {"voice_typing_inject_text", {{"text", ArgType::String}}, MainBody(voice_typing_inject_text)},
      {"voice_typing_check_permission", {{"prompt", ArgType::Bool}}, MainBody(voice_typing_check_permission)},
      {"voice_typing_open_settings", {{"pane", ArgType::String}}, MainBody(voice_typing_open_settings)},
      {"voice_typing_restore_prev_focus", {}, MainBody(fn_listener::voice_typing_restore_prev_focus)},
      {"voice_typing_install_fn_listener", {}, MainBody(fn_listener::voice_typing_install_fn_listener)},
  };
}

}  // namespace keyboard
