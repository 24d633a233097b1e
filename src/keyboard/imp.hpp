#pragma once
// The platform side of text injection and the permission check: the focused element's role, the
// general pasteboard, the synthesized Cmd-V and the Accessibility prompt.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_services.hpp"
#include "util/result.hpp"

namespace keyboard::imp {

// How long a paste leaves the dictated text on the pasteboard before the previous text returns.
inline constexpr std::chrono::milliseconds kRestoreDelay{80};

// The Accessibility role of the focused element, or none when any step yields nothing.
std::optional<std::string> focused_role(platform::Accessibility& accessibility);
// Clears the general pasteboard and writes `text` as plain text.
util::Result<void> copy_to_clipboard(platform::PasteboardHost& pasteboard, std::string_view text);
// Puts `text` on the pasteboard, posts Cmd-V, waits 80 ms on the calling thread and puts the previous
// plain text back.
util::Result<void> paste_via_clipboard(const platform::SystemServices& services, std::string_view text);
// Asks the system to show its Accessibility prompt; the trust at the time of the call.
bool prompt_accessibility_trust(platform::Accessibility& accessibility);

}  // namespace keyboard::imp
