/*
 * Puts text into the focused application through the pasteboard and a synthesized Cmd-V, and asks
 * the Accessibility API about the focused element and the process's trust. A paste saves the
 * pasteboard's text, overwrites it, posts the keys, waits, then copies the saved text back, and it
 * depends on that order. The platform objects come in as parameters and nothing is kept between
 * calls.
 */
#include "keyboard/imp.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <thread>

namespace keyboard::imp {

std::optional<std::string> focused_role(platform::Accessibility& accessibility) {
  auto system_wide = accessibility.create_system_wide();
  if (!system_wide) return std::nullopt;
  auto focused = system_wide->copy_element_attribute("AXFocusedUIElement");
  if (!focused) return std::nullopt;
  return focused->copy_string_attribute("AXRole");
}

util::Result<void> copy_to_clipboard(platform::PasteboardHost& pasteboard, std::string_view text) {
  auto general = pasteboard.general_pasteboard();
  if (!general) return util::err(fmt::format("clipboard: {}", general.error()));
  (*general)->clear_contents();
  if (auto written = (*general)->set_string(text); !written)
    return util::err(fmt::format("clipboard set: {}", written.error()));
  return {};
}

util::Result<void> paste_via_clipboard(const platform::SystemServices& services, std::string_view text) {
  if (text.empty()) return {};
  std::optional<std::string> previous;
  // Read before the copy below clears the pasteboard. If the pasteboard cannot be opened, nothing
  // is saved here and the copy reports the error.
  if (auto general = services.pasteboard->general_pasteboard()) previous = (*general)->string_for_type_string();
  if (auto copied = copy_to_clipboard(*services.pasteboard, text); !copied) return copied;

  auto source = services.keyboard_events->event_source_create(platform::kEventSourceStateHIDSystemState);
  if (!source) return util::err("CGEventSource::new failed");
  struct Key {
    std::uint16_t virtual_key;
    bool down;
    bool command_flag;
    const char* failure;
  };
  constexpr std::array<Key, 4> keys{{
      {platform::kVKCommand, true, false, "Cmd-down keyboard event failed"},
      {platform::kVKAnsiV, true, true, "V-down keyboard event failed"},
      {platform::kVKAnsiV, false, true, "V-up keyboard event failed"},
      {platform::kVKCommand, false, false, "Cmd-up keyboard event failed"},
  }};
  // Every event is created before the first is posted, so a failed creation cannot leave Cmd
  // pressed without its key-up.
  std::array<std::unique_ptr<platform::KeyboardEvent>, 4> events;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    events[i] = source->create_keyboard_event(keys[i].virtual_key, keys[i].down);
    if (!events[i]) return util::err(keys[i].failure);
    if (keys[i].command_flag) events[i]->set_flags(platform::kEventFlagMaskCommand);
  }
  for (const auto& e : events) services.keyboard_events->post(platform::kHIDEventTap, *e);

  // Posting does not wait for the target to handle the keys; restoring at once could make it paste
  // the old text.
  std::this_thread::sleep_for(kRestoreDelay);
  if (previous) (void)copy_to_clipboard(*services.pasteboard, *previous);
  return {};
}

bool prompt_accessibility_trust(platform::Accessibility& accessibility) {
  return accessibility.is_process_trusted_with_prompt();
}

}  // namespace keyboard::imp
