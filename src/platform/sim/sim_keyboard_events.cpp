/*
 * Builds keyboard events from a source and records the posted ones in a shared state. The source,
 * the events it refuses and the record all use that state under one mutex, so a setting changed
 * after a source was created still affects it.
 */
#include "platform/sim/sim_keyboard_events.hpp"

namespace platform::sim {
namespace {

class SimKeyboardEvent : public KeyboardEvent {
 public:
  SimKeyboardEvent(std::uint16_t virtual_key, bool down) : key{virtual_key, down, 0} {}
  void set_flags(std::uint64_t flags) override { key.flags = flags; }
  PostedKey key;
};

class SimEventSource : public EventSource {
 public:
  explicit SimEventSource(std::shared_ptr<SimKeyboardEvents::State> s) : s_(std::move(s)) {}
  std::unique_ptr<KeyboardEvent> create_keyboard_event(std::uint16_t virtual_key, bool key_down) override {
    std::lock_guard g(s_->mutex);
    // Press and release are separate entries: with {9, true} listed, the press of key 9 fails and
    // its release can still be made.
    if (s_->failing.contains({virtual_key, key_down})) return nullptr;
    return std::make_unique<SimKeyboardEvent>(virtual_key, key_down);
  }

 private:
  std::shared_ptr<SimKeyboardEvents::State> s_;
};

}  // namespace

std::unique_ptr<EventSource> SimKeyboardEvents::event_source_create(std::int32_t) {
  std::lock_guard g(state_->mutex);
  if (state_->source_fails) return nullptr;
  return std::make_unique<SimEventSource>(state_);
}

void SimKeyboardEvents::post(std::uint32_t, const KeyboardEvent& event) {
  const auto* sim = dynamic_cast<const SimKeyboardEvent*>(&event);
  // An event of another KeyboardEvent class is dropped without a record.
  if (!sim) return;
  std::lock_guard g(state_->mutex);
  // Copies the key with its flags as they are now; a later set_flags() on the event does not alter
  // the record.
  state_->posted.push_back(sim->key);
}

void SimKeyboardEvents::set_source_fails(bool fails) {
  std::lock_guard g(state_->mutex);
  state_->source_fails = fails;
}

void SimKeyboardEvents::set_failing_events(std::set<std::pair<std::uint16_t, bool>> failing) {
  std::lock_guard g(state_->mutex);
  state_->failing = std::move(failing);
}

std::vector<PostedKey> SimKeyboardEvents::take_posted() {
  std::lock_guard g(state_->mutex);
  // Leaves an empty list behind, so an event is returned by one call at most.
  return std::exchange(state_->posted, {});
}

}  // namespace platform::sim
