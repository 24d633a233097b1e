// orvane: the application in GTK windows on a Linux desktop. It reads no argument, file or environment
// variable.
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/fatal.hpp"
#include "app/run.hpp"
#include "config/context.hpp"
#include "platform/linux/gio_launcher.hpp"
#include "platform/linux/gtk_platform.hpp"
#include "platform/linux/pulse.hpp"
#include "platform/sim/sim_system_services.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/shell.hpp"

namespace {

// The platform backends of the desktop build: GTK windows, microphones and system audio from PulseAudio,
// and links opened by the desktop's default handlers.
platform::Backends desktop_backends() {
  return platform::Backends{
      .window_layer = std::make_shared<platform::gtk::Platform>(),
      .audio_host = platform::pulse::audio_host(),
      .system_audio = platform::pulse::system_audio_host(),
      .launcher = std::make_shared<platform::gio::UriLauncher>(),
  };
}

}  // namespace

int main() {
  // A closed standard error (or any closed pipe) makes a write fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // GTK first: the window layer is made on the thread that runs the GLib main loop.
  auto made = shell::gtk::Backend::create();
  if (!made) app::fatal("error while running the Orvane application: " + made.error());
  auto& backend = **made;

  auto backends = desktop_backends();
  // The Fn key, Accessibility, paste synthesis and the workspace have no Linux counterpart here.
  auto services = platform::sim::SimSystemServices{}.services();
  services.launcher = backends.launcher;
  if (auto installed = platform::install_system_services(std::move(services)); !installed)
    app::fatal(installed.error());

  app::run(
      std::move(backends),
      [&backend](shell::Builder builder, shell::Context context) -> util::Result<void> {
        g_set_application_name(context.product_name.c_str());
        // Lives until the process ends: a runtime worker may still answer while the loop winds down.
        auto& shell = *new shell::Shell(std::move(builder), std::move(context), backend);
        shell::gtk::attach(backend, shell);
        return shell.run(nullptr);
      },
      config::build_context);
  std::fflush(stdout);
  // Runtime workers may still be blocked: leave without running destructors.
  std::_Exit(0);
}
