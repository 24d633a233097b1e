#include "platform/platform.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "platform/sim/sim_platform.hpp"

namespace platform {
namespace {

std::shared_ptr<Platform>& installed() {
  static std::shared_ptr<Platform> p;
  return p;
}
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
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

Platform& current() {
  std::lock_guard g(install_mutex());
  // Without an installed backend the simulated one stands in, so tests and tools need no set-up.
  if (!installed()) installed() = std::make_shared<sim::SimPlatform>();
  return *installed();
}

void install(std::shared_ptr<Platform> p) {
  std::lock_guard g(install_mutex());
  installed() = std::move(p);
}

}  // namespace platform
