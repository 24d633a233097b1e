#pragma once
// Process start-up: plugins and handlers registered with the shell's builder, the application context
// built on a thread of its own, both handed to a shell backend that runs the event loop.
#include <cstddef>
#include <functional>

#include "platform/platform.hpp"
#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "util/result.hpp"

namespace app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The eleven plugins in their order of registration.
inline constexpr std::string_view kPlugins[] = {
    "global-shortcut", "http", "websocket", "store", "dialog", "deep-link",
    "opener", "oauth", "updater", "process", "decorations",
};

using ContextBuilder = std::function<util::Result<shell::Context>()>;
// Runs the shell's event loop with the builder and the context until it ends.
using Launch = std::function<util::Result<void>(shell::Builder, shell::Context)>;

// The builder with the plugins, `dispatch_command`, `handle_menu_event` and `setup_app`.
shell::Builder make_builder();

// Runs `build` on a new thread with a stack of `stack_size` bytes and waits for it. A thread that cannot
// be started, or a failed build, ends the process with status 101.
shell::Context build_context_on_thread(const ContextBuilder& build, std::size_t stack_size = kContextThreadStack);

// The start-up sequence on the platform backends the front end chose; returns when the event loop has
// ended without an error, and ends the process with status 101 when the shell reports one.
void run(platform::Backends backends, const Launch& launch, const ContextBuilder& build);

}  // namespace app
