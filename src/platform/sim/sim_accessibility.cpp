/*
 * Answers trust questions and focused-element lookups from settable values, all guarded by one
 * mutex. The setters script the state and the overrides read it. A focus lookup goes through two
 * elements: the system-wide one yields the focused one, which yields its role.
 */
#include "platform/sim/sim_accessibility.hpp"

namespace platform::sim {
namespace {

// An element whose only attributes are the focused element (from the system-wide one) and a role.
class SimElement : public UIElement {
 public:
  // The system-wide element gets a focused element and no role; the focused element gets a null
  // `focused` and a role.
  SimElement(std::shared_ptr<UIElement> focused, std::optional<std::string> role)
      : focused_(std::move(focused)), role_(std::move(role)) {}

  std::shared_ptr<UIElement> copy_element_attribute(std::string_view attribute) override {
    return attribute == "AXFocusedUIElement" ? focused_ : nullptr;
  }
  std::optional<std::string> copy_string_attribute(std::string_view attribute) override {
    return attribute == "AXRole" ? role_ : std::nullopt;
  }

 private:
  std::shared_ptr<UIElement> focused_;
  std::optional<std::string> role_;
};

}  // namespace

bool SimAccessibility::is_process_trusted() {
  std::lock_guard g(mutex_);
  return trusted_;
}

bool SimAccessibility::is_process_trusted_with_prompt() {
  std::lock_guard g(mutex_);
  ++prompts_;
  // Taken before the grant: with trust off and grants on, the first prompt returns false and the
  // next returns true.
  const bool answer = trusted_;
  if (prompt_grants_) trusted_ = true;
  return answer;
}

std::shared_ptr<UIElement> SimAccessibility::create_system_wide() {
  std::lock_guard g(mutex_);
  // The role is copied into the element, so a later set_focused_role() shows up in elements
  // created afterwards, not in ones already handed out.
  auto focused = focused_role_ ? std::make_shared<SimElement>(nullptr, focused_role_) : nullptr;
  return std::make_shared<SimElement>(std::move(focused), std::nullopt);
}

void SimAccessibility::set_trusted(bool trusted) {
  std::lock_guard g(mutex_);
  trusted_ = trusted;
}

void SimAccessibility::set_prompt_grants(bool grants) {
  std::lock_guard g(mutex_);
  prompt_grants_ = grants;
}

void SimAccessibility::set_focused_role(std::optional<std::string> role) {
  std::lock_guard g(mutex_);
  focused_role_ = std::move(role);
}

bool SimAccessibility::trusted() const {
  std::lock_guard g(mutex_);
  return trusted_;
}

bool SimAccessibility::prompt_grants() const {
  std::lock_guard g(mutex_);
  return prompt_grants_;
}

std::optional<std::string> SimAccessibility::focused_role() const {
  std::lock_guard g(mutex_);
  return focused_role_;
}

std::size_t SimAccessibility::prompts() const {
  std::lock_guard g(mutex_);
  return prompts_;
}

}  // namespace platform::sim
