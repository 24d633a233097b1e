#pragma once
// The simulated Accessibility layer: a settable trust, a prompt that may grant trust after it answered,
// and the focused element's role (none for no focused element).
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility.hpp"

namespace platform::sim {

class SimAccessibility : public Accessibility {
 public:
  bool is_process_trusted() override;
  bool is_process_trusted_with_prompt() override;
  std::shared_ptr<UIElement> create_system_wide() override;

  void set_trusted(bool trusted);
  // When set, a prompt answers the trust of the moment and then grants it, as a user would.
  void set_prompt_grants(bool grants);
  void set_focused_role(std::optional<std::string> role);

  bool trusted() const;
  bool prompt_grants() const;
  std::optional<std::string> focused_role() const;
  // How often the system prompt was shown.
  std::size_t prompts() const;

 private:
  mutable std::mutex mutex_;
  bool trusted_ = false;
  bool prompt_grants_ = false;
  std::optional<std::string> focused_role_;
  std::size_t prompts_ = 0;
};

}  // namespace platform::sim
