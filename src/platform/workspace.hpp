#pragma once
// The shared workspace: the frontmost application, and running applications found and activated by
// process id.
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// `NSApplicationActivateIgnoringOtherApps`.
inline constexpr std::uint64_t kApplicationActivateIgnoringOtherApps = 2;

class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  // `processIdentifier`; nullopt when it cannot be read.
  virtual std::optional<std::int32_t> process_identifier() = 0;
  // `activateWithOptions:`.
  virtual bool activate_with_options(std::uint64_t options) = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // `frontmostApplication`; nullptr when there is none.
  virtual std::shared_ptr<RunningApplication> frontmost_application() = 0;
  // `runningApplicationWithProcessIdentifier:`; nullptr when no such application runs.
  virtual std::shared_ptr<RunningApplication> running_application_with_process_identifier(std::int32_t pid) = 0;
};

}  // namespace platform
