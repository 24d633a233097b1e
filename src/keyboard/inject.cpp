/*
 * Answers the pages' commands for typing dictated text, checking the Accessibility permission and
 * opening a privacy pane. Injection strips the text first and stops if nothing is left; after that
 * the process's trust decides between a synthesized paste and a plain copy. Each command fetches
 * the platform services itself and passes a failure to get them on as its own error.
 */
#include "keyboard/inject.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "keyboard/imp.hpp"

namespace keyboard {
namespace {

using Json = nlohmann::ordered_json;

// U+FEFF in UTF-8.
constexpr std::string_view kZeroWidthNoBreakSpace = "\xEF\xBB\xBF";

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPanes{{
    {"microphone", "Privacy_Microphone"},
    {"input_monitoring", "Privacy_ListenEvent"},
    {"accessibility", "Privacy_Accessibility"},
}};

// Marks are removed one by one from the end only: "hi" followed by two marks shrinks from 8 bytes
// to 5 and then 2. The result points into the caller's string, which must outlive it.
std::string_view without_trailing_bom(std::string_view text) {
  while (text.ends_with(kZeroWidthNoBreakSpace)) text.remove_suffix(kZeroWidthNoBreakSpace.size());
  return text;
}

shell::CommandResult inject_result(std::string_view mode, const std::optional<std::string>& role) {
  Json j;
  j["mode"] = mode;
  j["role"] = role ? Json(*role) : Json(nullptr);
  return shell::Reply{std::move(j)};
}

shell::CommandResult permission_check(bool accessibility, bool prompted) {
  Json j;
  j["accessibility"] = accessibility;
  j["prompted"] = prompted;
  return shell::Reply{std::move(j)};
}

}  // namespace

// The returned view points at a string literal of the table, so it stays valid after the call.
std::optional<std::string_view> pane_anchor(std::string_view pane) {
  for (const auto& [name, anchor] : kPanes)
    if (name == pane) return anchor;
  return std::nullopt;
}

std::string settings_url(std::string_view anchor) {
  return fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", anchor);
}

shell::CommandResult voice_typing_inject_text(const shell::Args& args, const shell::AppHandle&) {
  const std::string whole = args.str("text");
  const std::string_view text = without_trailing_bom(whole);
  if (text.empty()) return inject_result("skipped", std::nullopt);
  auto services = platform::system_services();
  if (!services) return std::move(services).take_error();
  if (services->accessibility->is_process_trusted()) {
    // The role is read before the paste, while the target element still has the focus. A missing
    // role does not stop the paste; it is reported as null.
    const auto role = imp::focused_role(*services->accessibility);
    if (auto pasted = imp::paste_via_clipboard(*services, text); !pasted) return std::move(pasted).take_error();
    return inject_result("typed", role);
  }
  // Without trust the text is left on the pasteboard and the earlier content is not restored, so
  // the user can paste it by hand.
  if (auto copied = imp::copy_to_clipboard(*services->pasteboard, text); !copied) return std::move(copied).take_error();
  return inject_result("clipboard", std::nullopt);
}

shell::CommandResult voice_typing_check_permission(const shell::Args& args, const shell::AppHandle&) {
  auto services = platform::system_services();
  if (!services) return std::move(services).take_error();
  const bool trusted = services->accessibility->is_process_trusted();
  // The prompt is requested only when trust is missing and the caller asked for it, so "prompted"
  // is false for a process already trusted.
  if (trusted || !args.boolean("prompt")) return permission_check(trusted, false);
  return permission_check(imp::prompt_accessibility_trust(*services->accessibility), true);
}

shell::CommandResult voice_typing_open_settings(const shell::Args& args, const shell::AppHandle&) {
  const std::string pane = args.str("pane");
  const auto anchor = pane_anchor(pane);
  // Unknown names end here, so only anchors from the table reach the URL.
  if (!anchor) return util::err(fmt::format("unknown pane: {}", pane));
  auto services = platform::system_services();
  if (!services) return std::move(services).take_error();
  if (auto started = services->launcher->open({settings_url(*anchor)}); !started)
    return util::err(fmt::format("open: {}", started.error()));
  return shell::null_reply();
}

}  // namespace keyboard
