#pragma once
// The simulated keyboard events: posted events are recorded in order instead of reaching an
// application. The event source, or the events of given keys and directions, can be made to fail.
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/keyboard_events.hpp"

namespace platform::sim {

struct PostedKey {
  std::uint16_t key;
  bool down;
  std::uint64_t flags;
  bool operator==(const PostedKey&) const = default;
};

class SimKeyboardEvents : public KeyboardEvents {
 public:
  std::unique_ptr<EventSource> event_source_create(std::int32_t state_id) override;
  void post(std::uint32_t tap_location, const KeyboardEvent& event) override;

  void set_source_fails(bool fails);
  // Events of these (key, key down) pairs cannot be made; replaces the previous set.
  void set_failing_events(std::set<std::pair<std::uint16_t, bool>> failing);
  // The events posted since the last call, oldest first.
  std::vector<PostedKey> take_posted();

  struct State;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct SimKeyboardEvents::State {
  std::mutex mutex;
  bool source_fails = false;
  std::set<std::pair<std::uint16_t, bool>> failing;
  std::vector<PostedKey> posted;
};

}  // namespace platform::sim
