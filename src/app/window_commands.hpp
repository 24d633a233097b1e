#pragma once
// The native window commands: what the pages need of their windows that the shell's own window controls do
// not offer them (ordering out and in, destroying, floating panels, screen-capture sharing, title
// visibility, appearance, vibrancy). All run on the main thread; a label with no window changes nothing
// and answers false or null.
#include <vector>

#include "shell/command.hpp"

namespace app {

// order_out_window, order_front_window, restore_pip_window, destroy_pip_window, configure_pip_overlay,
// configure_vt_hud_window, apply_vibrancy_to_window, set_title_visible, set_window_appearance.
std::vector<shell::CommandRow> window_command_rows();

}  // namespace app
