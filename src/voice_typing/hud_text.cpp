/*
 * Reads and writes one shared text slot: the setter replaces its content with the `text` argument,
 * and the getter replies with what the slot holds.
 */
#include "voice_typing/hud_text.hpp"

#include "voice_typing/state.hpp"

namespace voice_typing {

shell::CommandResult voice_typing_get_hud_text(const shell::Args&, const shell::AppHandle&) {
  return shell::Reply{nlohmann::ordered_json(vt_hud_text_slot().get())};
}

shell::CommandResult voice_typing_set_hud_text(const shell::Args& args, const shell::AppHandle&) {
  vt_hud_text_slot().put(args.str("text"));
  return shell::null_reply();
}

}  // namespace voice_typing
