#pragma once
// Accessibility: whether the process is trusted (with or without the system's prompt) and the attributes
// of user-interface elements, starting from the system-wide element.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UIElement {
 public:
  virtual ~UIElement() = default;
  // `AXUIElementCopyAttributeValue` for an attribute whose value is an element ("AXFocusedUIElement");
  // nullptr when the call fails or the attribute has no value.
  virtual std::shared_ptr<UIElement> copy_element_attribute(std::string_view attribute) = 0;
  // The same for a text attribute ("AXRole").
  virtual std::optional<std::string> copy_string_attribute(std::string_view attribute) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // `AXIsProcessTrusted`.
  virtual bool is_process_trusted() = 0;
  // `AXIsProcessTrustedWithOptions` with {`kAXTrustedCheckOptionPrompt`: true}: the system shows its
  // prompt; the answer is the trust at the time of the call.
  virtual bool is_process_trusted_with_prompt() = 0;
  // `AXUIElementCreateSystemWide`.
  virtual std::shared_ptr<UIElement> create_system_wide() = 0;
};

}  // namespace platform
