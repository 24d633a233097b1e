/*
 * Fans events out to native and page listeners, and keeps the windows, main-thread poster and
 * module states in one object. `emit` and `emit_to` both end in `deliver`, which calls native
 * listeners on the emitting thread and posts one task to the main thread for the pages. One
 * non-recursive mutex guards all the tables, so listeners and the poster are copied under it and
 * called after it is released. `AppHandle` forwards here and answers an empty handle with an
 * error, null or an empty value.
 */
#include "shell/application.hpp"

#include <algorithm>

#include "shell/window.hpp"

namespace shell {

using ojson = nlohmann::ordered_json;

// The ordered type keeps `event` ahead of `payload`, and indent -1 puts it all on one line: event
// `x` with payload 1 gives {"event":"x","payload":1}.
std::string event_message(std::string_view event, const ojson& payload) {
  ojson message;
  message["event"] = event;
  message["payload"] = payload;
  // Native text may carry invalid UTF-8: it reaches the page replaced, never as broken text.
  return message.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The message is pasted in unquoted as an object literal, so it must already be JSON text, as
// `event_message` makes it.
std::string event_script(std::uint64_t listener, std::string_view message) {
  return "window.__ORVANE__.event(" + std::to_string(listener) + "," + std::string(message) + ")";
}

std::uint64_t Application::add_listener(EventListener l) {
  // The wrapper drops the target, so both kinds of listener share one table and one id sequence.
  // The lock is taken in the other overload, not here.
  return add_listener(
      TargetedEventListener([l = std::move(l)](std::string_view event, const ojson& payload,
                                               std::optional<std::string_view>) { l(event, payload); }));
}

std::uint64_t Application::add_listener(TargetedEventListener l) {
  std::lock_guard g(mutex_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_shared<const TargetedEventListener>(std::move(l)));
  return id;
}

void Application::remove_listener(std::uint64_t id) {
  std::lock_guard g(mutex_);
  listeners_.erase(id);
}

std::uint64_t Application::listen(std::string label, std::string event) {
  std::lock_guard g(mutex_);
  auto id = next_page_listener_++;
  page_listeners_.emplace(id, PageListener{std::move(label), std::move(event)});
  return id;
}

void Application::unlisten(std::string_view label, std::uint64_t id) {
  std::lock_guard g(mutex_);
  auto it = page_listeners_.find(id);
  // Ids come from one counter for all windows, so the label must match too: if `main` holds id 3,
  // a call for `pip` leaves it in place. An unknown id is ignored.
  if (it != page_listeners_.end() && it->second.label == label) page_listeners_.erase(it);
}

util::Result<void> Application::emit(std::string_view event, const ojson& payload) {
  deliver(std::nullopt, event, payload);
  return {};
}

util::Result<void> Application::emit_to(std::string_view target, std::string_view event, const ojson& payload) {
  // Checked before `deliver`, so an unknown label keeps the event from native listeners as well,
  // and still counts as success.
  if (!window(target)) return {};
  deliver(target, event, payload);
  return {};
}

void Application::deliver(std::optional<std::string_view> target, std::string_view event, const ojson& payload) {
  std::vector<std::shared_ptr<const TargetedEventListener>> natives;
  std::vector<std::pair<std::uint64_t, std::string>> pages;
  {
    std::lock_guard g(mutex_);
    natives.reserve(listeners_.size());
    // The copied pointer keeps the listener alive, so one removed by another thread after this
    // point may still be called for this event.
    for (auto& [id, l] : listeners_) natives.push_back(l);
    for (auto& [id, l] : page_listeners_)
      if (l.event == event && (!target || l.label == *target)) pages.emplace_back(id, l.label);
  }
  // Listeners run outside the lock so one may add or remove listeners.
  for (auto& l : natives) (*l)(event, payload, target);
  // Without a matching page listener the payload is never serialised and the main thread is not
  // woken.
  if (pages.empty()) return;
  // Web views are touched on the main thread only; a window gone by then gets nothing, nor one whose page
  // is no longer the application's own: what the user says must not reach a page from elsewhere.
  (void)post_to_main([self = shared_from_this(), pages = std::move(pages), message = event_message(event, payload)] {
    // The ids were collected at emit time, so a page may be handed one it has stopped listening on
    // since.
    for (auto& [id, label] : pages)
      if (auto w = self->window(label); w && w->is_local()) w->deliver_event(id, message);
  });
}

void Application::set_main_poster(MainPoster p) {
  std::lock_guard g(mutex_);
  poster_ = std::move(p);
}

util::Result<void> Application::post_to_main(std::function<void()> task) {
  MainPoster p;
  {
    std::lock_guard g(mutex_);
    // Calling a copy outside the lock lets the poster, or a task it runs at once, use this object
    // without deadlock.
    p = poster_;
  }
  if (!p || !p(std::move(task))) return util::err("the main thread is not running");
  return {};
}

void Application::add_window(std::string label, std::shared_ptr<Window> w) {
  std::lock_guard g(mutex_);
  for (auto& [l, existing] : windows_) {
    if (l == label) {
      // Replacing in place keeps labels unique and the window's position in the list `windows`
      // returns.
      existing = std::move(w);
      return;
    }
  }
  windows_.emplace_back(std::move(label), std::move(w));
}

// The window itself stays registered. Ids are never reused, so a late `unlisten` from the old page
// cannot hit a listener of the new one.
void Application::drop_page_listeners(std::string_view label) {
  std::lock_guard g(mutex_);
  std::erase_if(page_listeners_, [&](auto& e) { return e.second.label == label; });
}

void Application::remove_window(std::string_view label) {
  // Both tables change under one lock, so no emit can fall between the two steps.
  std::lock_guard g(mutex_);
  std::erase_if(windows_, [&](auto& e) { return e.first == label; });
  // A later window under the same label loads a new page, which has listened to nothing yet.
  std::erase_if(page_listeners_, [&](auto& e) { return e.second.label == label; });
}

std::shared_ptr<Window> Application::window(std::string_view label) const {
  std::lock_guard g(mutex_);
  for (auto& [l, w] : windows_)
    if (l == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::lock_guard g(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  out.reserve(windows_.size());
  for (auto& [l, w] : windows_) out.push_back(w);
  return out;
}

std::shared_ptr<void> Application::module_state(std::string_view name,
                                               const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard g(mutex_);
  auto it = module_states_.find(name);
  // `make` runs with the mutex held, so two threads cannot both create the state, but it must not
  // call a method here that locks. If it throws, nothing is stored and the next call tries again.
  if (it == module_states_.end()) it = module_states_.emplace(std::string(name), make()).first;
  return it->second;
}

util::Result<void> AppHandle::emit(std::string_view event, const ojson& payload) const {
  if (!app_) return util::err("no application");
  return app_->emit(event, payload);
}
util::Result<void> AppHandle::emit_to(std::string_view target, std::string_view event, const ojson& payload) const {
  if (!app_) return util::err("no application");
  return app_->emit_to(target, event, payload);
}
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  return app_ ? app_->window(label) : nullptr;
}
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  return app_ ? app_->windows() : std::vector<std::shared_ptr<Window>>{};
}
std::filesystem::path AppHandle::app_data_dir() const { return app_ ? app_->data_dir() : std::filesystem::path{}; }
util::Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (!app_) return util::err("no application");
  return app_->post_to_main(std::move(task));
}

}  // namespace shell
