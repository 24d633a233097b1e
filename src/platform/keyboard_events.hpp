#pragma once
// Synthesized keyboard events: an event source, keyboard events made from it with their flags, posted
// at an event-tap location.
#include <cstdint>
#include <memory>

namespace platform {

// `kCGEventSourceStateHIDSystemState` and `kCGHIDEventTap`.
inline constexpr std::int32_t kEventSourceStateHIDSystemState = 1;
inline constexpr std::uint32_t kHIDEventTap = 0;
// Virtual key codes (`kVK_Command`, `kVK_ANSI_V`).
inline constexpr std::uint16_t kVKCommand = 55;
inline constexpr std::uint16_t kVKAnsiV = 9;

class KeyboardEvent {
 public:
  virtual ~KeyboardEvent() = default;
  // `CGEventSetFlags`.
  virtual void set_flags(std::uint64_t flags) = 0;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // `CGEventCreateKeyboardEvent`; nullptr when the event cannot be made.
  virtual std::unique_ptr<KeyboardEvent> create_keyboard_event(std::uint16_t virtual_key, bool key_down) = 0;
};

class KeyboardEvents {
 public:
  virtual ~KeyboardEvents() = default;
  // `CGEventSourceCreate`; nullptr when the source cannot be made.
  virtual std::unique_ptr<EventSource> event_source_create(std::int32_t state_id) = 0;
  // `CGEventPost`.
  virtual void post(std::uint32_t tap_location, const KeyboardEvent& event) = 0;
};

}  // namespace platform
