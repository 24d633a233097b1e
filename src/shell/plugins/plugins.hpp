#pragma once
// The shell's own facilities and the plugins it implements, each adding its operations to the router.
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace shell::plugins {

// Events: `listen`, `unlisten`, `emit`, `emit_to`.
void install_events(PluginRouter& router, AppHandle app);

// The facilities every shell has, whichever plugins the program registers.
inline void install_core(PluginRouter& router, AppHandle app) { install_events(router, std::move(app)); }

}  // namespace shell::plugins
