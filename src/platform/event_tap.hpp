#pragma once
// Core Graphics event taps as the Fn-key listener uses them: a listen-only tap for one event mask, whose
// events reach a callback on the thread that runs the tap's run loop.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// `kCGEventFlagsChanged` and the event mask that selects it.
inline constexpr std::uint32_t kEventFlagsChanged = 12;
inline constexpr std::uint64_t kFlagsChangedMask = std::uint64_t{1} << kEventFlagsChanged;
// Bits of the event flags (`kCGEventFlagMaskSecondaryFn`, `kCGEventFlagMaskCommand`).
inline constexpr std::uint64_t kEventFlagMaskSecondaryFn = 0x800000;
inline constexpr std::uint64_t kEventFlagMaskCommand = 0x100000;

struct TapEvent {
  std::uint32_t type = kEventFlagsChanged;
  std::uint64_t flags = 0;  // `CGEventGetFlags`
};
using TapCallback = std::function<void(const TapEvent&)>;

class EventTap {
 public:
  virtual ~EventTap() = default;
  // `CFMachPortCreateRunLoopSource` (order 0); false when the source cannot be made.
  virtual bool create_run_loop_source() = 0;
  // `CFRunLoopAddSource` on the calling thread's run loop in the common modes, then `CGEventTapEnable`.
  virtual void add_source_and_enable() = 0;
  // `CFRunLoopRun`: delivers the tap's events to its callback on the calling thread; returns only when
  // the run loop stops.
  virtual void run_loop_run() = 0;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // `CGEventTapCreate` at the HID location, inserted at the head, listen-only, for `event_mask`;
  // nullptr when the system refuses the tap.
  virtual std::unique_ptr<EventTap> tap_create(std::uint64_t event_mask, TapCallback callback) = 0;
};

}  // namespace platform
