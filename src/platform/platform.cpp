#include "platform/platform.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/diag.hpp"

namespace platform {
namespace {

struct Installed {
  std::mutex mutex;
  Backends backends;
};
Installed& installed() {
  static Installed i;
  return i;
}

// A copy of one installed backend; a missing one stops the process, since only a front end that forgot
// to install its backends gets here.
template <class T>
std::shared_ptr<T> take(std::shared_ptr<T> Backends::*member, std::string_view what) {
  std::shared_ptr<T> out;
  {
    std::lock_guard g(installed().mutex);
    out = installed().backends.*member;
  }
  if (!out) {
    util::diagf("[Orvane] no {} is installed: the front end must install the platform backends first", what);
    std::abort();
  }
  return out;
}

constexpr std::array<std::pair<Predefined, std::string_view>, 16> kNames{{
    {Predefined::About, "about"},         {Predefined::Services, "services"},
    {Predefined::Hide, "hide"},           {Predefined::HideOthers, "hide_others"},
    {Predefined::ShowAll, "show_all"},    {Predefined::Quit, "quit"},
    {Predefined::Undo, "undo"},           {Predefined::Redo, "redo"},
    {Predefined::Cut, "cut"},             {Predefined::Copy, "copy"},
    {Predefined::Paste, "paste"},         {Predefined::SelectAll, "select_all"},
    {Predefined::Fullscreen, "fullscreen"}, {Predefined::Minimize, "minimize"},
    {Predefined::Maximize, "maximize"},   {Predefined::CloseWindow, "close_window"},
}};

}  // namespace

std::string_view predefined_name(Predefined p) {
  for (auto& [v, n] : kNames)
    if (v == p) return n;
  return {};
}

std::optional<Predefined> predefined_from_name(std::string_view name) {
  for (auto& [v, n] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

util::Result<void> install(Backends backends) {
  if (!backends.window_layer) return util::err("the platform backends lack a window layer");
  if (!backends.audio_host) return util::err("the platform backends lack an audio host");
  if (!backends.system_audio) return util::err("the platform backends lack a system-audio host");
  if (!backends.launcher) return util::err("the platform backends lack a launcher");
  std::lock_guard g(installed().mutex);
  installed().backends = std::move(backends);
  return {};
}

// The window layer is used on the main thread only and lives as long as the process keeps it installed.
Platform& current() { return *take(&Backends::window_layer, "window layer"); }
Launcher& launcher() { return *take(&Backends::launcher, "launcher"); }

namespace audio {
std::shared_ptr<Host> default_host() { return take(&Backends::audio_host, "audio host"); }
}  // namespace audio

namespace system_audio {
std::shared_ptr<Host> default_host() { return take(&Backends::system_audio, "system-audio host"); }
}  // namespace system_audio

}  // namespace platform
