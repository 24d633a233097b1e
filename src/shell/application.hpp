#pragma once
// The application object behind `AppHandle`: its windows by label, the event listeners of each window's
// page and of native code, and posting to the main thread. The shell core makes one and installs its
// backend's poster; tests make one directly to observe emitted events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace shell {

// Native code's view of the events: every event, whichever windows it is for.
using EventListener = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// The same, told the one window an event was sent to (nullopt: sent to every window).
using TargetedEventListener = std::function<void(std::string_view event, const nlohmann::ordered_json& payload,
                                                 std::optional<std::string_view> target)>;
using MainPoster = std::function<bool(std::function<void()>)>;

// One event as a page listener receives it: the JSON text {"event", "payload"}, valid UTF-8.
std::string event_message(std::string_view event, const nlohmann::ordered_json& payload);
// The script a headless page records for one event handed to its listener:
// `window.__ORVANE__.event(id, {event, payload})`.
std::string event_script(std::uint64_t listener, std::string_view message);

class Application : public std::enable_shared_from_this<Application> {
 public:
  explicit Application(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  AppHandle handle() { return AppHandle(shared_from_this()); }

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Native listeners, from any thread. Each sees every event in emission order per emitting thread.
  std::uint64_t add_listener(EventListener l);
  std::uint64_t add_listener(TargetedEventListener l);
  void remove_listener(std::uint64_t id);

  // Listeners of the page in the window `label`. Ids count from 1; a page removes only its own.
  std::uint64_t listen(std::string label, std::string event);
  void unlisten(std::string_view label, std::uint64_t id);
  // A new page has replaced the one in the window `label`: the listeners of the page before it go.
  void drop_page_listeners(std::string_view label);

  // To the listeners of every window's page (on the main thread, while that page is one of the
  // application's own) and every native listener; from any thread.
  util::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload);
  // Only to the listeners of the page in `target` (and native listeners, told the target). Nothing
  // happens when no window has that label.
  util::Result<void> emit_to(std::string_view target, std::string_view event, const nlohmann::ordered_json& payload);

  // Main-thread posting, installed by the shell core. Without one, posting fails.
  void set_main_poster(MainPoster p);
  util::Result<void> post_to_main(std::function<void()> task);

  // The state a native module keeps for this application, made by `make` on first use under `name` and kept as
  // long as the application. It must not own the application, which would then never go.
  std::shared_ptr<void> module_state(std::string_view name, const std::function<std::shared_ptr<void>()>& make);

  // Windows by label. Removing a window forgets its page's listeners.
  void add_window(std::string label, std::shared_ptr<Window> w);
  void remove_window(std::string_view label);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

 private:
  struct PageListener {
    std::string label;
    std::string event;
  };
  void deliver(std::optional<std::string_view> target, std::string_view event, const nlohmann::ordered_json& payload);

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const TargetedEventListener>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, PageListener> page_listeners_;
  std::uint64_t next_page_listener_ = 1;
  MainPoster poster_;
  std::vector<std::pair<std::string, std::shared_ptr<Window>>> windows_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> module_states_;
};

}  // namespace shell
